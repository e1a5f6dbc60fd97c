// Device tree sums, statistics and normalisation.
//
// A block of 1024 threads reduces 1024 elements in shared memory: position t
// holds element 1024 j + t (0 past the end), then for s = 1, 2, ..., 512
// every position k that is a multiple of 2s adds position k + s. The block partials
// are reduced the same way, pass after pass, until one value remains.
// A pass with several blocks writes its partials to a region apart from its
// input (two regions used in turn); a pass of one block may write into its
// own input, which it has read completely before its one store.
//
// Sums of derived values (squares, products with weights, centred squares)
// compute each term while loading the first pass: the terms are the same
// single-precision values an intermediate array would hold.
#include <cmath>

#include "gpu/math_utils.h"

#include "platform/device_buffer.h"
#include "platform/launch_shapes.h"

namespace {

using cvgpu::blocks_covering;
constexpr unsigned kThreads = cvgpu::kLineThreads;
constexpr size_t kSharedBytes = kThreads * sizeof(float);

// What the first pass loads for element i.
enum SumTerm {
    kPlain,                 // x
    kSquare,                // x * x
    kProduct,               // x * w
    kSquareWeighted,        // (x * x) * w
    kCentredSquare,         // (x - m) * (x - m)
    kWeightedCentredSquare  // w * ((x - m) * (x - m))
};

template <int Term>
__device__ __forceinline__ float sum_term(const float* x, const float* w, float m, size_t i)
{
    if (Term == kPlain) return x[i];
    if (Term == kSquare) return x[i] * x[i];
    if (Term == kProduct) return x[i] * w[i];
    if (Term == kSquareWeighted) return (x[i] * x[i]) * w[i];
    float d = x[i] - m;
    if (Term == kCentredSquare) return d * d;
    return w[i] * (d * d);
}

// Shared slot of tree position k (0 <= k < 1024). Each group of 32
// positions keeps its own 32 slots with the position bits crossed with the
// group number, so 32 threads walking 32 groups in step hit 32 banks.
__device__ __forceinline__ unsigned tree_slot(unsigned k) { return k ^ (k >> 5); }

// Pairwise levels s = 1, 2, ..., 16 over 32 values: v[k] += v[k + s] for
// every k that is a multiple of 2s; v[0] holds the result.
__device__ __forceinline__ float pairwise_32(float* v)
{
    for (int s = 1; s < 32; s <<= 1)
        for (int k = 0; k < 32; k += 2 * s) v[k] = v[k] + v[k + s];
    return v[0];
}

// Halving levels s = 16, 8, ..., 1 over 32 values: v[t] += v[t + s] for t < s.
__device__ __forceinline__ float halving_32(float* v)
{
    for (int s = 16; s > 0; s >>= 1)
        for (int t = 0; t < s; ++t) v[t] = v[t] + v[t + s];
    return v[0];
}

// One block of the tree sum: partial of block j stored at out[j * out_stride].
// The additions are those of the pairwise tree over 1024 slots (levels
// s = 1 ... 512); levels 1 ... 16 stay inside groups of 32 consecutive
// positions, which threads 0 ... 31 reduce one group each, and levels
// 32 ... 512 combine the 32 group sums, which thread 0 reduces. Three phases
// instead of one per level: the same sums with fewer barriers.
template <int Term>
__device__ void block_tree_sum(const float* x, const float* w, float m, float* out, size_t n,
                               size_t out_stride)
{
    CV_BLOCK_KERNEL();
    CV_SHARED_FLOAT(slot);
    CV_FOR_EACH_THREAD
    {
        size_t i = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
        slot[tree_slot(threadIdx.x)] = i < n ? sum_term<Term>(x, w, m, i) : 0.0f;
    }
    CV_BARRIER();
    CV_FOR_THREADS_X_BELOW(32)
    {
        unsigned base = 32 * threadIdx.x;
        float v[32];
        for (unsigned k = 0; k < 32; ++k) v[k] = slot[tree_slot(base + k)];
        slot[tree_slot(base)] = pairwise_32(v);
    }
    CV_BARRIER();
    CV_FOR_THREADS_X_BELOW(1)
    {
        float v[32];
        for (unsigned g = 0; g < 32; ++g) v[g] = slot[tree_slot(32 * g)];
        out[blockIdx.x * out_stride] = pairwise_32(v);
    }
}

// One block of the unrolled sum over 2048 elements: slot t holds
// x[i] + x[i + 1024] (i = 2048 j + t), then halving levels s = 512, ..., 1
// add slot t + s into slot t for t < s. Levels 512 ... 32 only combine
// slots that agree modulo 32, which thread t < 32 reduces for its residue;
// thread 0 then runs levels 16 ... 1 over slots 0 ... 31.
__device__ void block_sum6(const float* x, float* out, size_t n, size_t out_stride)
{
    CV_BLOCK_KERNEL();
    CV_SHARED_FLOAT(slot);
    CV_FOR_EACH_THREAD
    {
        size_t i = static_cast<size_t>(blockIdx.x) * 2 * blockDim.x + threadIdx.x;
        float v = 0.0f;
        if (i + blockDim.x < n)
            v = x[i] + x[i + blockDim.x];
        else if (i < n)
            v = x[i];
        slot[threadIdx.x] = v;
    }
    CV_BARRIER();
    CV_FOR_THREADS_X_BELOW(32)
    {
        float v[32];
        for (unsigned k = 0; k < 32; ++k) v[k] = slot[threadIdx.x + 32 * k];
        slot[threadIdx.x] = halving_32(v);
    }
    CV_BARRIER();
    CV_FOR_THREADS_X_BELOW(1)
    {
        float v[32];
        for (unsigned t = 0; t < 32; ++t) v[t] = slot[t];
        out[blockIdx.x * out_stride] = halving_32(v);
    }
}

// First pass of a sum of derived terms.
template <int Term>
__global__ void __launch_bounds__(1024) cuda_reduce_terms_for_sum(const float* x, const float* w,
                                                                  float m, float* out, size_t n,
                                                                  size_t out_stride)
{
    block_tree_sum<Term>(x, w, m, out, n, out_stride);
}

// Sum of x into x[0] with an explicit workspace: the pass structure shared
// by every sum. `first` runs pass 1 from the caller's data into `dst`.
struct SumPlan {
    size_t per_block;  // 1024 for the tree sum, 2048 for the unrolled sum
    bool six;
};

void launch_pass(const SumPlan& plan, const float* in, float* out, size_t n)
{
    unsigned blocks = static_cast<unsigned>(blocks_covering(n, plan.per_block));
    if (plan.six)
        CV_LAUNCH(cuda_reduce_data_for_sum6, blocks, kThreads, kSharedBytes, const_cast<float*>(in), out, n);
    else
        CV_LAUNCH(cuda_reduce_data_for_sum, blocks, kThreads, kSharedBytes, in, out, n);
}

void launch_pass_inplace(const SumPlan& plan, float* data, size_t n)
{
    if (plan.six)
        CV_LAUNCH(cuda_reduce_data_for_sum6_inplace, 1, kThreads, kSharedBytes, data, n);
    else
        CV_LAUNCH(cuda_reduce_data_for_sum_inplace, 1, kThreads, kSharedBytes, data, n);
}

// Reduces m partials held in `cur` until one value remains and returns where
// it lies. Passes of several blocks write into `spare` (room for
// blocks_covering(m, per_block) values) and the two regions swap roles; a
// pass of one block writes into `final_out` when given, else into cur[0].
float* reduce_partials(const SumPlan& plan, float* cur, size_t m, float* spare, float* final_out,
                       bool sync)
{
    while (m >= 2) {
        size_t blocks = blocks_covering(m, plan.per_block);
        if (blocks == 1) {
            if (final_out != nullptr && final_out != cur) {
                launch_pass(plan, cur, final_out, m);
                cur = final_out;
            } else {
                launch_pass_inplace(plan, cur, m);
            }
        } else {
            launch_pass(plan, cur, spare, m);
            float* t = cur;
            cur = spare;
            spare = t;
        }
        if (sync) CV_CHECK(cudaDeviceSynchronize());
        m = blocks;
    }
    return cur;
}

// Room for the second region: needed only when the first pass leaves more
// partials than one block takes.
size_t spare_room(const SumPlan& plan, size_t partials)
{
    size_t b = blocks_covering(partials, plan.per_block);
    return b >= 2 ? b : 0;
}

float copy_result(const float* d)
{
    float h = 0.0f;
    CV_CHECK(cudaMemcpy(&h, d, sizeof(float), cudaMemcpyDeviceToHost));
    return h;
}

// Room for the first pass's partials and, when needed, the second region.
size_t work_room(const SumPlan& plan, size_t partials)
{
    return partials + spare_room(plan, partials);
}

// Tree sum of the terms of x (and w, m); x and w are left unchanged.
template <int Term>
float sum_of_terms(const float* x, const float* w, float m, size_t n)
{
    if (n == 0) return 0.0f;
    const SumPlan plan{kThreads, false};
    size_t partials = blocks_covering(n, kThreads);
    cvgpu::DeviceBuffer<float> work(work_room(plan, partials));
    CV_LAUNCH(cuda_reduce_terms_for_sum<Term>, static_cast<unsigned>(partials), kThreads,
              kSharedBytes, x, w, m, work.get(), n, static_cast<size_t>(1));
    CV_CHECK(cudaDeviceSynchronize());
    float* at = reduce_partials(plan, work.get(), partials, work.get() + partials, nullptr, true);
    return copy_result(at);
}

// Tree sum of the terms of x with x as the workspace: x[0] holds the sum.
template <int Term>
float sum_of_terms_inplace(float* x, size_t n)
{
    if (n == 0) return 0.0f;
    const SumPlan plan{kThreads, false};
    size_t partials = blocks_covering(n, kThreads);
    if (partials == 1) {
        CV_LAUNCH(cuda_reduce_terms_for_sum<Term>, 1, kThreads, kSharedBytes,
                  static_cast<const float*>(x), static_cast<const float*>(nullptr), 0.0f, x, n,
                  static_cast<size_t>(1));
        CV_CHECK(cudaDeviceSynchronize());
        return copy_result(x);
    }
    cvgpu::DeviceBuffer<float> work(work_room(plan, partials));
    CV_LAUNCH(cuda_reduce_terms_for_sum<Term>, static_cast<unsigned>(partials), kThreads,
              kSharedBytes, static_cast<const float*>(x), static_cast<const float*>(nullptr), 0.0f,
              work.get(), n, static_cast<size_t>(1));
    CV_CHECK(cudaDeviceSynchronize());
    float* at = reduce_partials(plan, work.get(), partials, work.get() + partials, x, true);
    return copy_result(at);
}

// Sum with a caller-given scratch of blocks_covering(n, per_block) floats; a
// second region, when the partials need more than one further block, is
// allocated here. x is left unchanged.
float sum_with_scratch(const SumPlan& plan, float* x, float* scratch, size_t n)
{
    if (n == 0) return 0.0f;
    size_t partials = blocks_covering(n, plan.per_block);
    launch_pass(plan, x, scratch, n);
    cvgpu::DeviceBuffer<float> spare(spare_room(plan, partials));
    float* at = reduce_partials(plan, scratch, partials, spare.get(), nullptr, false);
    return copy_result(at);
}

// Sum with x as the workspace; x[0] holds the sum.
float sum_inplace(const SumPlan& plan, float* x, size_t n)
{
    if (n == 0) return 0.0f;
    size_t partials = blocks_covering(n, plan.per_block);
    if (partials == 1) {
        launch_pass_inplace(plan, x, n);
        return copy_result(x);
    }
    cvgpu::DeviceBuffer<float> work(work_room(plan, partials));
    launch_pass(plan, x, work.get(), n);
    float* at = reduce_partials(plan, work.get(), partials, work.get() + partials, x, false);
    return copy_result(at);
}

// x = fmaf(x - m, a, b): the centring and the scaling of a normalisation in
// one pass, the same values as subtracting first and scaling after.
__global__ void __launch_bounds__(1024) cuda_sub_multi_add_inplace(float* x, size_t n, float m,
                                                                   float a, float b)
{
    size_t i = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < n) x[i] = fmaf(x[i] - m, a, b);
}

void sub_multi_add_inplace(float* x, size_t n, float m, float a, float b)
{
    CV_LAUNCH(cuda_sub_multi_add_inplace, cvgpu::line_grid(n), kThreads, 0, x, n, m, a, b);
    CV_CHECK(cudaDeviceSynchronize());
}

}  // namespace

// ---------------------------------------------------------------------------
// Block sum kernels.
__global__ void __launch_bounds__(1024) cuda_reduce_data_for_sum(const float* in, float* out,
                                                                 size_t n)
{
    block_tree_sum<kPlain>(in, nullptr, 0.0f, out, n, 1);
}

__global__ void __launch_bounds__(1024) cuda_reduce_data_for_sum_inplace(float* data, size_t n)
{
    block_tree_sum<kPlain>(data, nullptr, 0.0f, data, n, blockDim.x);
}

__global__ void __launch_bounds__(1024) cuda_reduce_data_for_sum6(float* in, float* out, size_t n)
{
    block_sum6(in, out, n, 1);
}

__global__ void __launch_bounds__(1024) cuda_reduce_data_for_sum6_inplace(float* data, size_t n)
{
    block_sum6(data, data, n, 2 * blockDim.x);
}

__global__ void __launch_bounds__(1024) cuda_reduce_data_for_ccc(float* a, float* b, float* out,
                                                                 size_t n)
{
    block_tree_sum<kProduct>(a, b, 0.0f, out, n, 1);
}

// ---------------------------------------------------------------------------
// Element kernels of the statistics.
__global__ void __launch_bounds__(1024) cuda_data_submean_sqr(float* out, const float* in,
                                                              size_t n, float m)
{
    size_t i = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < n) {
        float d = in[i] - m;
        out[i] = d * d;
    }
}

__global__ void __launch_bounds__(1024) cuda_data_submean_sqr_withmask(float* out, const float* x,
                                                                       const float* w, size_t n,
                                                                       float m)
{
    size_t i = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < n) {
        float d = x[i] - m;
        out[i] = w[i] * (d * d);
    }
}

__global__ void __launch_bounds__(1024) cuda_sqr_withmask(float* out, const float* x,
                                                          const float* w, size_t n)
{
    size_t i = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < n) out[i] = (x[i] * x[i]) * w[i];
}

void hcuda_data_submean_sqr(float* out, const float* in, size_t n, float m)
{
    CV_LAUNCH(cuda_data_submean_sqr, cvgpu::line_grid(n), kThreads, 0, out, in, n, m);
    CV_CHECK(cudaDeviceSynchronize());
}

void hcuda_data_submean_sqr_withmask(float* out, const float* x, const float* w, size_t n, float m)
{
    CV_LAUNCH(cuda_data_submean_sqr_withmask, cvgpu::line_grid(n), kThreads, 0, out, x, w, n,
              m);
    CV_CHECK(cudaDeviceSynchronize());
}

void hcuda_sqr_withmask(float* out, const float* x, const float* w, size_t n)
{
    CV_LAUNCH(cuda_sqr_withmask, cvgpu::line_grid(n), kThreads, 0, out, x, w, n);
    CV_CHECK(cudaDeviceSynchronize());
}

// ---------------------------------------------------------------------------
// Sums and statistics.
size_t hcuda_sum_device_bytes(size_t n)
{
    if (n == 0) return 0;
    const SumPlan plan{kThreads, false};
    return cvgpu::device_buffer_bytes<float>(work_room(plan, blocks_covering(n, kThreads)));
}

float hcuda_fast_sum(const float* x, size_t n) { return sum_of_terms<kPlain>(x, nullptr, 0.0f, n); }

float hcuda_fast_sum2(float* x, float* scratch, size_t n)
{
    return sum_with_scratch(SumPlan{kThreads, false}, x, scratch, n);
}

float hcuda_fast_sum_inplace(float* x, size_t n) { return sum_inplace(SumPlan{kThreads, false}, x, n); }

float hcuda_fast_sumsqr_inplace(float* x, size_t n) { return sum_of_terms_inplace<kSquare>(x, n); }

float hcuda_fast_sumsqr(const float* x, size_t n) { return sum_of_terms<kSquare>(x, nullptr, 0.0f, n); }

float hcuda_fast_mean(const float* x, size_t n)
{
    return hcuda_fast_sum(x, n) / static_cast<float>(n);
}

float hcuda_fast_sum_withmask(const float* x, const float* w, size_t n)
{
    return sum_of_terms<kProduct>(x, w, 0.0f, n);
}

float hcuda_mean_withmask(const float* x, const float* w, size_t n)
{
    return hcuda_fast_sum_withmask(x, w, n) / hcuda_fast_sum(w, n);
}

float hcuda_fast_submean_sumsqr(const float* x, size_t n)
{
    float m = hcuda_fast_mean(x, n);
    return sum_of_terms<kCentredSquare>(x, nullptr, m, n);
}

float hcuda_variance(const float* x, size_t n)
{
    return hcuda_fast_submean_sumsqr(x, n) / static_cast<float>(n);
}

float hcuda_stdv(const float* x, size_t n)
{
    return sqrtf(hcuda_fast_submean_sumsqr(x, n) / static_cast<float>(n));
}

float hcuda_fast_sumsqr_withmask(const float* x, const float* w, size_t n)
{
    return sum_of_terms<kSquareWeighted>(x, w, 0.0f, n);
}

float hcuda_fast_submean_sumsqr_withmask(const float* x, const float* w, size_t n)
{
    float m = hcuda_mean_withmask(x, w, n);
    return sum_of_terms<kWeightedCentredSquare>(x, w, m, n);
}

float hcuda_variance_withmask(const float* x, const float* w, size_t n)
{
    return hcuda_fast_submean_sumsqr_withmask(x, w, n) / static_cast<float>(n);
}

float hcuda_stdv_withmask(const float* x, const float* w, size_t n)
{
    float m = hcuda_fast_sum_withmask(x, w, n);
    float wsum = hcuda_fast_sum(w, n);
    float q = sum_of_terms<kWeightedCentredSquare>(x, w, m / wsum, n);
    return sqrtf(q / wsum);
}

float hcuda_fast_sum6(float* x, float* scratch, size_t n)
{
    return sum_with_scratch(SumPlan{2 * kThreads, true}, x, scratch, n);
}

float hcuda_fast_sum6_inplace(float* x, size_t n)
{
    return sum_inplace(SumPlan{2 * kThreads, true}, x, n);
}

// ---------------------------------------------------------------------------
// Normalisations. The mean m and the sum of squares of x - m are tree sums;
// s = sqrtf(q / n); every element becomes fmaf(x - m, scale / s, offset).
void hcuda_norm_inplace(float* x, size_t n, float scale, float offset)
{
    if (n == 0) return;
    float m = hcuda_fast_mean(x, n);
    float q = sum_of_terms<kCentredSquare>(x, nullptr, m, n);
    float s = sqrtf(q / static_cast<float>(n));
    sub_multi_add_inplace(x, n, m, scale / s, offset);
}

// The weighted form: m = S(x w) / S(w), s = sqrtf(S(w (x - m)^2) / S(w)),
// then all n elements are transformed whatever their weight.
void hcuda_norm_withmask_inplace(float* x, const float* w, size_t n, float scale, float offset)
{
    if (n == 0) return;
    float wsum = hcuda_fast_sum(w, n);
    float m = hcuda_fast_sum_withmask(x, w, n) / wsum;
    float q = sum_of_terms<kWeightedCentredSquare>(x, w, m, n);
    float s = sqrtf(q / wsum);
    sub_multi_add_inplace(x, n, m, scale / s, offset);
}
