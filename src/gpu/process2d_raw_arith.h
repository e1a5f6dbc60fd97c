// Element-wise image arithmetic.
//
// Two images of one shape: real images (sum, difference, product, quotient),
// complex arrays such as half spectra (also the product with the conjugate)
// and complex arrays with one real factor per element. One image with a
// constant or a function: add, subtract, multiply, divide, subtract-then-
// divide, square, square root, power, exponential, logarithms, absolute value.
//
// Real images are nx x ny floats, complex arrays w x h float2 values, both
// row-major. Every hcuda_ launcher takes device pointers, launches 16 x 16
// blocks over the image and returns after the device has finished. An output
// may be the same array as an input: each element is computed from that
// element of the inputs alone. Zero divisors give IEEE infinities or NaN,
// except in hcuda_2d_divide and hcuda_2d_sub_divide, which end the program.
#pragma once

#include "platform/gpu.h"

// ---------------------------------------------------------------------------
// Two real images: out = a op b, or a = a op b in place.
__global__ void cuda_x2d_add(float* out, const float* a, const float* b, int nx, int ny);
__global__ void cuda_x2d_sub(float* out, const float* a, const float* b, int nx, int ny);
__global__ void cuda_x2d_multi(float* out, const float* a, const float* b, int nx, int ny);
__global__ void cuda_x2d_divide(float* out, const float* a, const float* b, int nx, int ny);
__global__ void cuda_x2d_add_inplace(float* a, const float* b, int nx, int ny);
__global__ void cuda_x2d_sub_inplace(float* a, const float* b, int nx, int ny);
__global__ void cuda_x2d_subtract_inplace(float* a, const float* b, int nx, int ny);
__global__ void cuda_x2d_multi_inplace(float* a, const float* b, int nx, int ny);
__global__ void cuda_x2d_divide_inplace(float* a, const float* b, int nx, int ny);
// Inputs first, output third: out = a - b. No launcher uses it.
__global__ void cuda_x2d_subtract(const float* a, const float* b, float* out, int nx, int ny);

void hcuda_x2d_add(float* out, const float* a, const float* b, int nx, int ny);
void hcuda_x2d_sub(float* out, const float* a, const float* b, int nx, int ny);
void hcuda_x2d_multi(float* out, const float* a, const float* b, int nx, int ny);
void hcuda_x2d_divide(float* out, const float* a, const float* b, int nx, int ny);
void hcuda_x2d_add_inplace(float* a, const float* b, int nx, int ny);
void hcuda_x2d_sub_inplace(float* a, const float* b, int nx, int ny);
void hcuda_x2d_subtract_inplace(float* a, const float* b, int nx, int ny);
void hcuda_x2d_multi_inplace(float* a, const float* b, int nx, int ny);
void hcuda_x2d_divide_inplace(float* a, const float* b, int nx, int ny);

// ---------------------------------------------------------------------------
// Two complex arrays (cxc) or a complex array and a real factor array (cxr).
// Quotient by b = (c, d): s = c*c + d*d, ((p*c + q*d)/s, (q*c - p*d)/s).
__global__ void cuda_cxc_2d_add(float2* out, const float2* a, const float2* b, int w, int h);
__global__ void cuda_cxc_2d_sub(float2* out, const float2* a, const float2* b, int w, int h);
__global__ void cuda_cxc_2d_multi(float2* out, const float2* a, const float2* b, int w, int h);
__global__ void cuda_cxc_2d_divide(float2* out, const float2* a, const float2* b, int w, int h);
__global__ void cuda_cxc_2d_multconj(float2* out, const float2* a, const float2* b, int w, int h);
__global__ void cuda_cxr_2d_multi(float2* out, const float2* a, const float* r, int w, int h);
__global__ void cuda_cxr_2d_divide(float2* out, const float2* a, const float* r, int w, int h);
__global__ void cuda_cxc_2d_add_inplace(float2* a, const float2* b, int w, int h);
__global__ void cuda_cxc_2d_sub_inplace(float2* a, const float2* b, int w, int h);
__global__ void cuda_cxc_2d_multi_inplace(float2* a, const float2* b, int w, int h);
__global__ void cuda_cxc_2d_divide_inplace(float2* a, const float2* b, int w, int h);
__global__ void cuda_cxc_2d_multconj_inplace(float2* a, const float2* b, int w, int h);
__global__ void cuda_cxr_2d_multi_inplace(float2* a, const float* r, int w, int h);
__global__ void cuda_cxr_2d_divide_inplace(float2* a, const float* r, int w, int h);

void hcuda_cxc_2d_add(float2* out, const float2* a, const float2* b, int w, int h);
void hcuda_cxc_2d_sub(float2* out, const float2* a, const float2* b, int w, int h);
void hcuda_cxc_2d_multi(float2* out, const float2* a, const float2* b, int w, int h);
void hcuda_cxc_2d_divide(float2* out, const float2* a, const float2* b, int w, int h);
void hcuda_cxc_2d_multconj(float2* out, const float2* a, const float2* b, int w, int h);
void hcuda_cxr_2d_multi(float2* out, const float2* a, const float* r, int w, int h);
void hcuda_cxr_2d_divide(float2* out, const float2* a, const float* r, int w, int h);
void hcuda_cxc_2d_add_inplace(float2* a, const float2* b, int w, int h);
void hcuda_cxc_2d_sub_inplace(float2* a, const float2* b, int w, int h);
void hcuda_cxc_2d_multi_inplace(float2* a, const float2* b, int w, int h);
void hcuda_cxc_2d_divide_inplace(float2* a, const float2* b, int w, int h);
void hcuda_cxc_2d_multconj_inplace(float2* a, const float2* b, int w, int h);
void hcuda_cxr_2d_multi_inplace(float2* a, const float* r, int w, int h);
void hcuda_cxr_2d_divide_inplace(float2* a, const float* r, int w, int h);

// ---------------------------------------------------------------------------
// Host arrays. gpu_x2d_subtract_inplace computes a = a - b on the device
// (scratch copies, freed before returning); the cpu_ forms are host loops.
void gpu_x2d_subtract_inplace(float* a, const float* b, int nx, int ny);
void cpu_x2d_add_inplace(float* a, const float* b, int nx, int ny);
void cpu_x2d_sub_inplace(float* a, const float* b, int nx, int ny);
void cpu_x2d_multi_inplace(float* a, const float* b, int nx, int ny);
void cpu_x2d_divide_inplace(float* a, const float* b, int nx, int ny);
void cpu_cxc_2d_add_inplace(float2* a, const float2* b, int w, int h);
void cpu_cxc_2d_sub_inplace(float2* a, const float2* b, int w, int h);
void cpu_cxc_2d_multi_inplace(float2* a, const float2* b, int w, int h);
void cpu_cxc_2d_divide_inplace(float2* a, const float2* b, int w, int h);

// ---------------------------------------------------------------------------
// One image with a constant or a function. Out-of-place: out = f(in).
__global__ void cuda_2d_add(float* out, const float* in, int nx, int ny, float c);
__global__ void cuda_2d_sub(float* out, const float* in, int nx, int ny, float c);
__global__ void cuda_2d_multi(float* out, const float* in, int nx, int ny, float c);
__global__ void cuda_2d_divide(float* out, const float* in, int nx, int ny, float c);
__global__ void cuda_2d_sub_divide(float* out, const float* in, int nx, int ny, float a, float b);
__global__ void cuda_2d_pow(float* out, const float* in, int nx, int ny, float p);
__global__ void cuda_2d_sqr(float* out, const float* in, int nx, int ny);
__global__ void cuda_2d_sqrt(float* out, const float* in, int nx, int ny);
__global__ void cuda_2d_exp(float* out, const float* in, int nx, int ny);
__global__ void cuda_2d_log(float* out, const float* in, int nx, int ny);
__global__ void cuda_2d_log2(float* out, const float* in, int nx, int ny);
__global__ void cuda_2d_log10(float* out, const float* in, int nx, int ny);
__global__ void cuda_2d_abs(float* out, const float* in, int nx, int ny);

void hcuda_2d_add(float* out, const float* in, int nx, int ny, float c);
void hcuda_2d_sub(float* out, const float* in, int nx, int ny, float c);
void hcuda_2d_multi(float* out, const float* in, int nx, int ny, float c);
// Ends the program when c equals zero (either sign); a NaN divisor is launched.
void hcuda_2d_divide(float* out, const float* in, int nx, int ny, float c);
// out = (in - a) / b; ends the program when b equals zero.
void hcuda_2d_sub_divide(float* out, const float* in, int nx, int ny, float a, float b);
void hcuda_2d_pow(float* out, const float* in, int nx, int ny, float p);
void hcuda_2d_sqr(float* out, const float* in, int nx, int ny);
void hcuda_2d_sqrt(float* out, const float* in, int nx, int ny);
void hcuda_2d_exp(float* out, const float* in, int nx, int ny);
void hcuda_2d_log(float* out, const float* in, int nx, int ny);
void hcuda_2d_log2(float* out, const float* in, int nx, int ny);
void hcuda_2d_log10(float* out, const float* in, int nx, int ny);
void hcuda_2d_abs(float* out, const float* in, int nx, int ny);

// In place: d = f(d). The divisions check nothing.
__global__ void cuda_2d_add_inplace(float* d, int nx, int ny, float c);
__global__ void cuda_2d_sub_inplace(float* d, int nx, int ny, float c);
__global__ void cuda_2d_multi_inplace(float* d, int nx, int ny, float c);
__global__ void cuda_2d_divide_inplace(float* d, int nx, int ny, float c);
__global__ void cuda_2d_sub_divide_inplace(float* d, int nx, int ny, float a, float b);
__global__ void cuda_2d_sqr_inplace(float* d, int nx, int ny);
__global__ void cuda_2d_sqrt_inplace(float* d, int nx, int ny);
__global__ void cuda_2d_abs_inplace(float* d, int nx, int ny);
__global__ void cuda_2d_exp_inplace(float* d, int nx, int ny);
__global__ void cuda_2d_log_inplace(float* d, int nx, int ny);
__global__ void cuda_2d_log2_inplace(float* d, int nx, int ny);
__global__ void cuda_2d_log10_inplace(float* d, int nx, int ny);
__global__ void cuda_2d_pow_inplace(float* d, int nx, int ny, float p);

void hcuda_2d_add_inplace(float* d, int nx, int ny, float c);
void hcuda_2d_sub_inplace(float* d, int nx, int ny, float c);
void hcuda_2d_multi_inplace(float* d, int nx, int ny, float c);
void hcuda_2d_divide_inplace(float* d, int nx, int ny, float c);
void hcuda_2d_sub_divide_inplace(float* d, int nx, int ny, float a, float b);
void hcuda_2d_sqr_inplace(float* d, int nx, int ny);
void hcuda_2d_sqrt_inplace(float* d, int nx, int ny);
void hcuda_2d_abs_inplace(float* d, int nx, int ny);
void hcuda_2d_exp_inplace(float* d, int nx, int ny);
void hcuda_2d_log_inplace(float* d, int nx, int ny);
void hcuda_2d_log2_inplace(float* d, int nx, int ny);
void hcuda_2d_log10_inplace(float* d, int nx, int ny);
void hcuda_2d_pow_inplace(float* d, int nx, int ny, float p);
// d = d * (-1.0) through hcuda_2d_multi_inplace.
void hcuda_2d_invert_inplace(float* d, int nx, int ny);

// ---------------------------------------------------------------------------
// Host operations on nx * ny floats.
// x = -x by flipping the sign bit (also of zeros and NaNs).
void host_2d_invert_inplace(float* x, int nx, int ny);
// out = in*k + b (single-precision product, then sum).
void cpu_2d_multi_add(float* out, const float* in, int nx, int ny, float k, float b);
void cpu_2d_multi_add_inplace(float* x, int nx, int ny, float k, float b);
void cpu_2d_linear_norm_kb_inplace(float* x, int nx, int ny, float k, float b);
// k and b0 such that v*k + b0 has the mean and population standard deviation
// of u. A constant v gives infinite or NaN factors.
void cpu_x2d_get_linear_norm_factors(const float* u, const float* v, int nx, int ny, float& k,
                                     float& b0);
// x = x*k + b0 with the factors that map x onto the mean and deviation of ref.
void cpu_2d_norm_by_reference_inplace(float* x, const float* ref, int nx, int ny);
