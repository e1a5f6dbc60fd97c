// Device vector arithmetic, tree sums, statistics and normalisation.
//
// Every hcuda_ function takes device pointers, launches its kernels in
// blocks of 1024 threads over (n + 1023) / 1024 blocks and returns when the
// device has finished. n = 0 launches nothing and changes nothing.
//
// Sums over device arrays are single-precision block tree sums in a fixed
// order: each block of 1024 elements is reduced pairwise (s = 1, 2, ..., 512),
// the block partials are reduced again the same way until one value remains,
// and that value is copied to the host. Every pass writes its partials apart
// from the input that other blocks of the same pass still read.
#pragma once

#include <cstddef>

#include "platform/gpu.h"

// ---------------------------------------------------------------------------
// Element-wise kernels, one thread per element i < n.
__global__ void cuda_x1d_multi(float* out, const float* a, const float* b, size_t n);
__global__ void cuda_add(float* out, const float* in, size_t n, float v);
__global__ void cuda_sub(float* out, const float* in, size_t n, float v);
__global__ void cuda_multi(float* out, const float* in, size_t n, float v);
__global__ void cuda_divide(float* out, const float* in, size_t n, float v);
__global__ void cuda_add_multi(float* out, const float* in, size_t n, float a, float b);
__global__ void cuda_multi_add(float* out, const float* in, size_t n, float a, float b);
__global__ void cuda_sub_divide(float* out, const float* in, size_t n, float a, float b);
__global__ void cuda_divide_sub(float* out, const float* in, size_t n, float a, float b);
__global__ void cuda_sqr(float* out, const float* in, size_t n);
__global__ void cuda_sub_sqr(float* out, const float* in, size_t n, float v);
__global__ void cuda_logf(float* out, float* in, size_t n);
__global__ void cuda_sqrtf(float* out, float* in, size_t n);

__global__ void cuda_add_inplace(float* x, size_t n, float v);
__global__ void cuda_sub_inplace(float* x, size_t n, float v);
__global__ void cuda_multi_inplace(float* x, size_t n, float v);
__global__ void cuda_divide_inplace(float* x, size_t n, float v);
__global__ void cuda_multi_add_inplace(float* x, size_t n, float a, float b);
__global__ void cuda_sub_divide_inplace(float* x, size_t n, float a, float b);
__global__ void cuda_sqr_inplace(float* x, size_t n);
__global__ void cuda_sqrtf_inplace(float* x, size_t n);
__global__ void cuda_logf_inplace(float* x, size_t n);
__global__ void cuda_addto_float(float* dst, const float* src, size_t n);

// Out-of-place launchers (output first; the output may be the input).
void hcuda_x1d_multi(float* out, const float* a, const float* b, size_t n);  // a * b
void hcuda_add(float* out, const float* in, size_t n, float v);              // in + v
void hcuda_sub(float* out, const float* in, size_t n, float v);              // in - v
void hcuda_multi(float* out, const float* in, size_t n, float v);            // in * v
void hcuda_divide(float* out, const float* in, size_t n, float v);           // in / v
void hcuda_add_multi(float* out, const float* in, size_t n, float a, float b);   // (in + a) * b
void hcuda_multi_add(float* out, const float* in, size_t n, float a, float b);   // fmaf(in, a, b)
void hcuda_sub_divide(float* out, const float* in, size_t n, float a, float b);  // (in - a) / b
void hcuda_divide_sub(float* out, const float* in, size_t n, float a, float b);  // in / a - b
void hcuda_sqr(float* out, const float* in, size_t n);                       // in * in
void hcuda_sub_sqr(float* out, const float* in, size_t n, float v);          // (in - v)^2
void hcuda_logf(float* out, float* in, size_t n);
void hcuda_sqrtf(float* out, float* in, size_t n);

// In-place launchers.
void hcuda_add_inplace(float* x, size_t n, float v);
void hcuda_sub_inplace(float* x, size_t n, float v);
void hcuda_multi_inplace(float* x, size_t n, float v);
void hcuda_divide_inplace(float* x, size_t n, float v);
void hcuda_multi_add_inplace(float* x, size_t n, float a, float b);  // fmaf(x, a, b)
void hcuda_sub_divide_inplace(float* x, size_t n, float a, float b);
void hcuda_sqr_inplace(float* x, size_t n);
void hcuda_sqrtf_inplace(float* x, size_t n);
void hcuda_logf_inplace(float* x, size_t n);
void hcuda_addto_float(float* dst, const float* src, size_t n);
// x = x * -1.0 (0.0 becomes -0.0).
void hcuda_invert_inplace(float* x, size_t n);

// ---------------------------------------------------------------------------
// Row stacks: m rows of n floats. Sums start from 0 and add in increasing k;
// the dot products use one fused multiply-add per term.
__global__ void cuda_correlation_manydata_with_data(float* many, float* one, float* out, int n,
                                                    int m);
__global__ void cuda_correlation_many_with_one_limited(float* many, float* one, float* out, int n,
                                                       int m, int k0, int k1);
__global__ void cuda_sumX_manydata_to_data(float* many, float* out, int n, int m);
__global__ void cuda_sumY_manydata_to_data(float* many, float* out, int n, int m);
__global__ void cuda_multiply_manydata_with_data(float* many, float* one, float* out, int n, int m);
void hcuda_correlation_manydata_with_data(float* many, float* one, float* out, int n, int m);

// ---------------------------------------------------------------------------
// Block sum kernels: 1024 threads, 4096 bytes of dynamic shared memory.
// out[j] = tree sum of block j's 1024 elements.
__global__ void cuda_reduce_data_for_sum(const float* in, float* out, size_t n);
// The same with the partial stored in the block's own first element,
// data[1024 * j], which no other block reads.
__global__ void cuda_reduce_data_for_sum_inplace(float* data, size_t n);
// Blocks of 2048 elements, two loaded per thread, sequential halving.
__global__ void cuda_reduce_data_for_sum6(float* in, float* out, size_t n);
// The same with the partial stored in data[2048 * j].
__global__ void cuda_reduce_data_for_sum6_inplace(float* data, size_t n);
// out[j] = tree sum of block j's products a[i] * b[i].
__global__ void cuda_reduce_data_for_ccc(float* a, float* b, float* out, size_t n);

// Element kernels of the statistics and their launchers.
__global__ void cuda_data_submean_sqr(float* out, const float* in, size_t n, float m);
__global__ void cuda_data_submean_sqr_withmask(float* out, const float* x, const float* w,
                                               size_t n, float m);
__global__ void cuda_sqr_withmask(float* out, const float* x, const float* w, size_t n);
void hcuda_data_submean_sqr(float* out, const float* in, size_t n, float m);  // (in - m)^2
void hcuda_data_submean_sqr_withmask(float* out, const float* x, const float* w, size_t n,
                                     float m);                                  // w * (x - m)^2
void hcuda_sqr_withmask(float* out, const float* x, const float* w, size_t n);  // (x * x) * w

// Sums and statistics (device arrays in, host float out).
float hcuda_fast_sum(const float* x, size_t n);
// Device scratch that a sum over n values holds at most (any of the sums,
// means, deviations and normalisations here).
size_t hcuda_sum_device_bytes(size_t n);
// scratch: at least (n + 1023) / 1024 floats; x is left unchanged.
float hcuda_fast_sum2(float* x, float* scratch, size_t n);
// x is the workspace: x[0] holds the sum on return, the rest is unspecified.
float hcuda_fast_sum_inplace(float* x, size_t n);
float hcuda_fast_sumsqr_inplace(float* x, size_t n);
float hcuda_fast_sumsqr(const float* x, size_t n);
float hcuda_fast_mean(const float* x, size_t n);
float hcuda_fast_sum_withmask(const float* x, const float* w, size_t n);
float hcuda_mean_withmask(const float* x, const float* w, size_t n);
float hcuda_fast_submean_sumsqr(const float* x, size_t n);
float hcuda_variance(const float* x, size_t n);
float hcuda_stdv(const float* x, size_t n);
float hcuda_fast_sumsqr_withmask(const float* x, const float* w, size_t n);
float hcuda_fast_submean_sumsqr_withmask(const float* x, const float* w, size_t n);
// Divided by the element count n, not by the weight sum.
float hcuda_variance_withmask(const float* x, const float* w, size_t n);
// Divided by the weight sum.
float hcuda_stdv_withmask(const float* x, const float* w, size_t n);
// Sums in 2048-element blocks; scratch: at least (n + 2047) / 2048 floats,
// x is left unchanged.
float hcuda_fast_sum6(float* x, float* scratch, size_t n);
float hcuda_fast_sum6_inplace(float* x, size_t n);

// x = (x - mean) * (scale / stdv) + offset, the statistics taken over all n.
void hcuda_norm_inplace(float* x, size_t n, float scale, float offset);
// The same with the mean and deviation taken over the weights w; every
// element is transformed whatever its weight.
void hcuda_norm_withmask_inplace(float* x, const float* w, size_t n, float scale, float offset);
