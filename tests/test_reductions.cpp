// Device tree sums, statistics and normalisations: exact addition order,
// race-free passes, the weighted forms and the fused terms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gpu/math_utils.h"
#include "platform/host_layer.h"
#include "test_support.h"

namespace {

// 1e8 followed by ones.
std::vector<float> big_then_ones(size_t n)
{
    std::vector<float> v(n, 1.0f);
    v[0] = 1.0e8f;
    return v;
}

// Blocks of `block` elements whose sums are 1e8, 4 and 4.
std::vector<float> three_blocks(size_t block)
{
    std::vector<float> v(3 * block, 0.0f);
    v[0] = 1.0e8f;
    for (int k = 0; k < 4; ++k) {
        v[block + k] = 1.0f;
        v[2 * block + k] = 1.0f;
    }
    return v;
}

std::vector<float> random_values(size_t n, unsigned seed, float lo, float hi)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// Values of both signs spread over six decades, so that any other order of
// the additions rounds differently somewhere.
std::vector<float> spread_values(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f), decade(-3.0f, 3.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = mantissa(rng) * std::pow(10.0f, decade(rng));
    return v;
}

// The block tree sum written out: 1024 slots per block (0 past the end),
// then for s = 1, 2, ..., 512 every slot k that is a multiple of 2s adds
// slot k + s; the block partials are summed the same way until one is left.
float pairwise_tree_reference(std::vector<float> x)
{
    do {
        std::vector<float> partials;
        for (size_t first = 0; first < x.size(); first += 1024) {
            std::vector<float> slot(1024, 0.0f);
            for (size_t t = 0; t < 1024 && first + t < x.size(); ++t) slot[t] = x[first + t];
            for (size_t s = 1; s < 1024; s *= 2)
                for (size_t k = 0; k < 1024; k += 2 * s) slot[k] = slot[k] + slot[k + s];
            partials.push_back(slot[0]);
        }
        x = partials;
    } while (x.size() > 1);
    return x[0];
}

// The unrolled sum written out: slot t of a block of 2048 holds
// x[i] + x[i + 1024] (or what exists of them), then for s = 512, ..., 1 the
// slots t < s add slot t + s; repeated over the partials.
float halving_sum6_reference(std::vector<float> x)
{
    do {
        std::vector<float> partials;
        for (size_t first = 0; first < x.size(); first += 2048) {
            std::vector<float> slot(1024, 0.0f);
            for (size_t t = 0; t < 1024; ++t) {
                size_t i = first + t;
                if (i + 1024 < x.size())
                    slot[t] = x[i] + x[i + 1024];
                else if (i < x.size())
                    slot[t] = x[i];
            }
            for (size_t s = 512; s > 0; s /= 2)
                for (size_t t = 0; t < s; ++t) slot[t] = slot[t] + slot[t + s];
            partials.push_back(slot[0]);
        }
        x = partials;
    } while (x.size() > 1);
    return x[0];
}

struct SumForm {
    const char* name;
    size_t block;  // elements per block of the first pass
    std::function<float(float* x, size_t n)> run;
    bool keeps_input;
};

std::vector<SumForm> sum_forms()
{
    return {
        {"fast_sum", 1024, [](float* x, size_t n) { return hcuda_fast_sum(x, n); }, true},
        {"fast_sum2", 1024,
         [](float* x, size_t n) {
             // Exactly the documented minimum of scratch.
             float* scratch = nullptr;
             cudaMalloc(&scratch, ((n + 1023) / 1024) * sizeof(float));
             float s = hcuda_fast_sum2(x, scratch, n);
             cudaFree(scratch);
             return s;
         },
         true},
        {"fast_sum_inplace", 1024, [](float* x, size_t n) { return hcuda_fast_sum_inplace(x, n); },
         false},
        {"fast_sum6", 2048,
         [](float* x, size_t n) {
             float* scratch = nullptr;
             cudaMalloc(&scratch, ((n + 2047) / 2048) * sizeof(float));
             float s = hcuda_fast_sum6(x, scratch, n);
             cudaFree(scratch);
             return s;
         },
         true},
        {"fast_sum6_inplace", 2048,
         [](float* x, size_t n) { return hcuda_fast_sum6_inplace(x, n); }, false},
    };
}

}  // namespace

// Every form on inputs whose sums expose the addition order, the passes and
// lost or raced partials. A left-to-right float sum of 1e8 and 1023 ones
// gives 1e8 and a double sum 100001024; both tree orders give 100001016.
TEST(TreeSum, ExactSumsInTheFixedOrder)
{
    hostlayer::set_worker_count(8);
    for (const SumForm& form : sum_forms()) {
        struct Case {
            std::string what;
            std::vector<float> x;
            float expected;
        };
        std::vector<Case> cases = {
            {"one element", {-2.5f}, -2.5f},
            {"1e8 + 1023 ones", big_then_ones(1024), 100001016.0f},
            {"1e8 + 1024 ones", big_then_ones(1025), 100001016.0f},
            {"block partials 1e8, 4, 4", three_blocks(form.block), 1.0e8f},
            {"3.5e6 ones", std::vector<float>(3500000, 1.0f), 3.5e6f},
            {"2^20 + 1 ones", std::vector<float>((1u << 20) + 1, 1.0f), 1048577.0f},
        };
        for (const Case& c : cases) {
            float* d = device_copy(c.x);
            float sum = form.run(d, c.x.size());
            EXPECT_EQ(sum, c.expected) << form.name << ": " << c.what;
            if (form.keeps_input) {
                EXPECT_TRUE(host_copy(d, c.x.size()) == c.x) << form.name << " changed its input";
            } else {
                EXPECT_EQ(host_copy(d, 1)[0], c.expected) << form.name << ": x[0] after " << c.what;
            }
            cudaFree(d);
        }
    }
}

// Random data, one to three passes: every form gives its own literal
// order's sum bit for bit (the tree and the unrolled order differ on it).
TEST(TreeSum, RandomDataFollowsTheLiteralAdditionOrder)
{
    hostlayer::set_worker_count(8);
    for (const SumForm& form : sum_forms()) {
        for (size_t n : {size_t(1), size_t(1000), size_t(1024), size_t(1025), size_t(2049),
                         size_t(70001), size_t(1100000)}) {
            SCOPED_TRACE(std::string(form.name) + ", n = " + std::to_string(n));
            const std::vector<float> x = spread_values(n, static_cast<unsigned>(n));
            const float want = form.block == 1024 ? pairwise_tree_reference(x) : halving_sum6_reference(x);
            float* d = device_copy(x);
            EXPECT_SAME_BITS(form.run(d, n), want);
            cudaFree(d);
        }
    }
}

TEST(TreeSum, EmptyArraySumsToZeroAndChangesNothing)
{
    float* d = device_copy({7.0f});
    EXPECT_EQ(hcuda_fast_sum(d, 0), 0.0f);
    EXPECT_EQ(hcuda_fast_sum_inplace(d, 0), 0.0f);
    EXPECT_EQ(hcuda_fast_sum6_inplace(d, 0), 0.0f);
    EXPECT_EQ(hcuda_fast_sumsqr(d, 0), 0.0f);
    hcuda_norm_inplace(d, 0, 1.0f, 0.0f);
    hcuda_norm_withmask_inplace(d, d, 0, 1.0f, 0.0f);
    EXPECT_EQ(host_copy(d, 1)[0], 7.0f);
    cudaFree(d);
}

// The block kernels launched over many blocks at once: every block's partial
// must be its own block's sum, whatever order the blocks run in.
TEST(TreeSum, BlockKernelsKeepEveryPartialUnderParallelBlocks)
{
    hostlayer::set_worker_count(8);
    const size_t blocks = 64, n = blocks * 1024;
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i / 1024 + 1);
    float* d = device_copy(x);
    float* out = device_copy(std::vector<float>(blocks, 0.0f));
    CV_LAUNCH(cuda_reduce_data_for_sum, blocks, 1024, 4096, d, out, n);
    CV_LAUNCH(cuda_reduce_data_for_sum_inplace, blocks, 1024, 4096, d, n);
    cudaDeviceSynchronize();
    std::vector<float> partials = host_copy(out, blocks), in_place = host_copy(d, n);
    for (size_t j = 0; j < blocks; ++j) {
        EXPECT_EQ(partials[j], 1024.0f * (j + 1)) << "block " << j;
        EXPECT_EQ(in_place[j * 1024], 1024.0f * (j + 1)) << "in-place block " << j;
    }
    cudaFree(d);
    cudaFree(out);
}

TEST(Normalisation, PlainExampleBitForBit)
{
    float* d = device_copy({0.0f, 1.0f, 2.0f, 3.0f});
    hcuda_norm_inplace(d, 4, 1.0f, 0.0f);
    std::vector<float> got = host_copy(d, 4);
    EXPECT_ALL_SAME_BITS(got, (std::vector<float>{-1.3416407f, -0.4472136f, 0.4472136f, 1.3416407f}));
    cudaFree(d);
}

TEST(Normalisation, WeightedExampleTransformsEveryElement)
{
    float* x = device_copy({0.0f, 10.0f, 2.0f, 4.0f});
    float* w = device_copy({0.0f, 0.0f, 1.0f, 1.0f});
    hcuda_norm_withmask_inplace(x, w, 4, 1.0f, 0.0f);
    EXPECT_EQ(host_copy(x, 4), (std::vector<float>{-3.0f, 7.0f, -1.0f, 1.0f}));
    cudaFree(x);
    cudaFree(w);
}

// The final step is one fused multiply-add per element: on random data some
// results differ between the fused and the unfused form, and every element
// must match the fused one.
TEST(Normalisation, ScaleAndOffsetMatchOneFusedMultiplyAdd)
{
    std::vector<float> h = random_values(5000, 7, -3.0f, 5.0f);
    float* d = device_copy(h);
    float m = hcuda_fast_mean(d, h.size());
    float s = hcuda_stdv(d, h.size());
    hcuda_norm_inplace(d, h.size(), 2.5f, 0.75f);
    std::vector<float> got = host_copy(d, h.size());
    int fused_differs = 0;
    for (size_t i = 0; i < h.size(); ++i) {
        float c = h[i] - m;
        float fused = fmaf(c, 2.5f / s, 0.75f);
        ASSERT_SAME_BITS(got[i], fused) << "element " << i << " of hcuda_norm_inplace";
        if (fused != c * (2.5f / s) + 0.75f) ++fused_differs;
    }
    EXPECT_GT(fused_differs, 0) << "the data should tell a fused step from an unfused one";
    cudaFree(d);
}

TEST(Statistics, WeightedVarianceDividesByCountStdvByWeightSum)
{
    float* x = device_copy({2.0f, 4.0f, 100.0f});
    float* w = device_copy({1.0f, 1.0f, 0.0f});
    EXPECT_EQ(hcuda_mean_withmask(x, w, 3), 3.0f);
    EXPECT_EQ(hcuda_variance_withmask(x, w, 3), 2.0f / 3.0f);
    EXPECT_EQ(hcuda_stdv_withmask(x, w, 3), 1.0f);
    EXPECT_EQ(hcuda_fast_submean_sumsqr_withmask(x, w, 3), 2.0f);
    EXPECT_EQ(hcuda_fast_sum_withmask(x, w, 3), 6.0f);
    EXPECT_EQ(hcuda_fast_sumsqr_withmask(x, w, 3), 20.0f);
    cudaFree(x);
    cudaFree(w);
}

TEST(Statistics, PlainStatisticsOfASmallArray)
{
    float* x = device_copy({1.0f, 2.0f, 3.0f, 4.0f, 5.0f});
    EXPECT_EQ(hcuda_fast_mean(x, 5), 3.0f);
    EXPECT_EQ(hcuda_fast_submean_sumsqr(x, 5), 10.0f);
    EXPECT_EQ(hcuda_variance(x, 5), 2.0f);
    EXPECT_EQ(hcuda_stdv(x, 5), sqrtf(2.0f));
    EXPECT_EQ(hcuda_fast_sumsqr(x, 5), 55.0f);
    EXPECT_EQ(hcuda_fast_sumsqr_inplace(x, 5), 55.0f);
    EXPECT_EQ(host_copy(x, 1)[0], 55.0f);
    cudaFree(x);
}

// The sums of squares, products and centred squares equal the tree sum of
// the array that the element kernels produce, bit for bit, across passes.
TEST(Statistics, DerivedSumsEqualTheSumOfTheElementKernelsOutput)
{
    const size_t n = 1500000;
    std::vector<float> hx = random_values(n, 1, -2.0f, 3.0f);
    std::vector<float> hw = random_values(n, 2, 0.0f, 1.0f);
    float* x = device_copy(hx);
    float* w = device_copy(hw);
    float* t = device_copy(std::vector<float>(n, 0.0f));
    const float m = 0.37f;
    // Each fused sum against the tree sum of its element kernel's output.
    const float mean = hcuda_fast_mean(x, n), wmean = hcuda_mean_withmask(x, w, n);
    struct Pair {
        const char* what;
        std::function<float()> fused;
        std::function<void()> terms;  // writes the terms into t
    };
    const Pair pairs[] = {
        {"fast_sumsqr vs sqr", [&] { return hcuda_fast_sumsqr(x, n); }, [&] { hcuda_sqr(t, x, n); }},
        {"fast_sum_withmask vs x1d_multi", [&] { return hcuda_fast_sum_withmask(x, w, n); },
         [&] { hcuda_x1d_multi(t, x, w, n); }},
        {"fast_sumsqr_withmask vs sqr_withmask", [&] { return hcuda_fast_sumsqr_withmask(x, w, n); },
         [&] { hcuda_sqr_withmask(t, x, w, n); }},
        {"fast_submean_sumsqr vs data_submean_sqr", [&] { return hcuda_fast_submean_sumsqr(x, n); },
         [&] { hcuda_data_submean_sqr(t, x, n, mean); }},
        {"fast_submean_sumsqr_withmask vs data_submean_sqr_withmask",
         [&] { return hcuda_fast_submean_sumsqr_withmask(x, w, n); },
         [&] { hcuda_data_submean_sqr_withmask(t, x, w, n, wmean); }},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.what);
        p.terms();
        EXPECT_SAME_BITS(p.fused(), hcuda_fast_sum(t, n));
    }

    hcuda_data_submean_sqr(t, x, n, m);
    std::vector<float> ht = host_copy(t, n);
    for (size_t i = 0; i < n; i += 9973) EXPECT_EQ(ht[i], (hx[i] - m) * (hx[i] - m));

    // The in-place sum of squares: x[0] holds the result.
    float expected = hcuda_fast_sumsqr(x, n);
    EXPECT_SAME_BITS(hcuda_fast_sumsqr_inplace(x, n), expected);
    EXPECT_SAME_BITS(host_copy(x, 1)[0], expected);
    cudaFree(x);
    cudaFree(w);
    cudaFree(t);
}

// Two elements at a time: each fused sum is its two terms, each rounded in
// the order written (x^2 w, not x (x w); w (x - m)^2, not (w (x - m)) (x - m)),
// added once. A bit's difference in a term shows in the sum of two.
TEST(Statistics, TermsRoundInTheirWrittenOrder)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f), weight(0.01f, 1.0f);
    struct Op {
        const char* what;
        std::function<float(const float*, const float*)> fused;      // device x, w; n = 2
        std::function<float(float, float, float, float)> written;  // x1, x2, w1, w2
    };
    const std::vector<Op> ops = {
        {"fast_sumsqr", [](const float* x, const float*) { return hcuda_fast_sumsqr(x, 2); },
         [](float x1, float x2, float, float) { return x1 * x1 + x2 * x2; }},
        {"fast_sum_withmask", [](const float* x, const float* w) { return hcuda_fast_sum_withmask(x, w, 2); },
         [](float x1, float x2, float w1, float w2) { return x1 * w1 + x2 * w2; }},
        {"fast_sumsqr_withmask",
         [](const float* x, const float* w) { return hcuda_fast_sumsqr_withmask(x, w, 2); },
         [](float x1, float x2, float w1, float w2) { return (x1 * x1) * w1 + (x2 * x2) * w2; }},
        {"fast_submean_sumsqr", [](const float* x, const float*) { return hcuda_fast_submean_sumsqr(x, 2); },
         [](float x1, float x2, float, float) {
             float m = (x1 + x2) / 2.0f, d1 = x1 - m, d2 = x2 - m;
             return d1 * d1 + d2 * d2;
         }},
        {"fast_submean_sumsqr_withmask",
         [](const float* x, const float* w) { return hcuda_fast_submean_sumsqr_withmask(x, w, 2); },
         [](float x1, float x2, float w1, float w2) {
             float m = (x1 * w1 + x2 * w2) / (w1 + w2), d1 = x1 - m, d2 = x2 - m;
             return w1 * (d1 * d1) + w2 * (d2 * d2);
         }},
    };
    std::vector<std::vector<float>> got(ops.size()), want(ops.size());
    for (int trial = 0; trial < 300; ++trial) {
        const float x1 = value(rng), x2 = value(rng), w1 = weight(rng), w2 = weight(rng);
        float* x = device_copy({x1, x2});
        float* w = device_copy({w1, w2});
        for (size_t k = 0; k < ops.size(); ++k) {
            got[k].push_back(ops[k].fused(x, w));
            want[k].push_back(ops[k].written(x1, x2, w1, w2));
        }
        cudaFree(x);
        cudaFree(w);
    }
    for (size_t k = 0; k < ops.size(); ++k) EXPECT_ALL_SAME_BITS(got[k], want[k]) << ops[k].what;
}

TEST(Statistics, CorrelationBlockKernelSumsProducts)
{
    std::vector<float> a(2048 + 5, 2.0f), b(2048 + 5, 0.5f);
    float* da = device_copy(a);
    float* db = device_copy(b);
    float* out = device_copy(std::vector<float>(3, 0.0f));
    CV_LAUNCH(cuda_reduce_data_for_ccc, 3, 1024, 4096, da, db, out, a.size());
    cudaDeviceSynchronize();
    EXPECT_EQ(host_copy(out, 3), (std::vector<float>{1024.0f, 1024.0f, 5.0f}));
    cudaFree(da);
    cudaFree(db);
    cudaFree(out);
}
