// Device vector arithmetic: every element-wise operation, the fused
// multiply-adds, launch coverage and the row-stack kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "gpu/math_utils.h"
#include "platform/host_layer.h"
#include "test_support.h"

namespace {

// 1 + 2^-12 squared is 1 + 2^-11 + 2^-24: minus 1 gives 2^-11 + 2^-24 when
// the multiply-add is fused and 2^-11 when the product is rounded first.
const float kOnePlus = 1.0f + 1.0f / 4096.0f;
const float kFused = 1.0f / 2048.0f + 1.0f / 16777216.0f;
const float kUnfused = 1.0f / 2048.0f;

using Op = std::function<void(float* out, float* in, size_t n)>;

struct OpCase {
    const char* name;
    Op op;
    std::vector<float> in;
    std::vector<float> expected;
    bool in_place = false;  // writes its result into `in` and never touches `out`
};

}  // namespace

TEST(VectorArithmetic, EveryOperationOnItsTable)
{
    const float second[] = {2.0f, -0.5f, 4.0f};
    float* b = device_copy(std::vector<float>(second, second + 3));
    std::vector<OpCase> cases = {
        {"x1d_multi", [&](float* o, float* i, size_t n) { hcuda_x1d_multi(o, i, b, n); },
         {3.0f, 3.0f, 0.25f}, {6.0f, -1.5f, 1.0f}},
        {"add", [](float* o, float* i, size_t n) { hcuda_add(o, i, n, 1.5f); }, {1.0f, -1.5f},
         {2.5f, 0.0f}},
        {"sub", [](float* o, float* i, size_t n) { hcuda_sub(o, i, n, 1.5f); }, {1.0f, 1.5f},
         {-0.5f, 0.0f}},
        {"multi", [](float* o, float* i, size_t n) { hcuda_multi(o, i, n, -2.0f); }, {1.5f, 0.0f},
         {-3.0f, -0.0f}},
        {"divide", [](float* o, float* i, size_t n) { hcuda_divide(o, i, n, 3.0f); },
         {5.0f, 13.0f}, {5.0f / 3.0f, 13.0f / 3.0f}},
        {"divide by 0", [](float* o, float* i, size_t n) { hcuda_divide(o, i, n, 0.0f); },
         {1.0f, 0.0f}, {kInf, kNaN}},
        {"add_multi", [](float* o, float* i, size_t n) { hcuda_add_multi(o, i, n, 1.0f, 2.0f); },
         {3.0f}, {8.0f}},
        {"multi_add", [](float* o, float* i, size_t n) { hcuda_multi_add(o, i, n, 1.0f, 2.0f); },
         {3.0f}, {5.0f}},
        {"multi_add fused",
         [](float* o, float* i, size_t n) { hcuda_multi_add(o, i, n, kOnePlus, -1.0f); },
         {kOnePlus}, {kFused}},
        {"sub_divide", [](float* o, float* i, size_t n) { hcuda_sub_divide(o, i, n, 1.0f, 2.0f); },
         {3.0f}, {1.0f}},
        {"divide_sub", [](float* o, float* i, size_t n) { hcuda_divide_sub(o, i, n, 2.0f, 1.0f); },
         {3.0f}, {0.5f}},
        {"sqr", [](float* o, float* i, size_t n) { hcuda_sqr(o, i, n); }, {-3.0f, kOnePlus},
         {9.0f, kOnePlus * kOnePlus}},
        {"sub_sqr", [](float* o, float* i, size_t n) { hcuda_sub_sqr(o, i, n, 1.0f); },
         {-2.0f, 1.0f}, {9.0f, 0.0f}},
        {"logf", [](float* o, float* i, size_t n) { hcuda_logf(o, i, n); }, {1.0f, 0.0f, -1.0f},
         {0.0f, -kInf, kNaN}},
        {"sqrtf", [](float* o, float* i, size_t n) { hcuda_sqrtf(o, i, n); }, {4.0f, -1.0f},
         {2.0f, kNaN}},
        {"add_inplace", [](float*, float* x, size_t n) { hcuda_add_inplace(x, n, 0.5f); }, {1.0f},
         {1.5f}, true},
        {"sub_inplace", [](float*, float* x, size_t n) { hcuda_sub_inplace(x, n, 0.5f); }, {1.0f},
         {0.5f}, true},
        {"multi_inplace", [](float*, float* x, size_t n) { hcuda_multi_inplace(x, n, 4.0f); },
         {1.5f}, {6.0f}, true},
        {"divide_inplace", [](float*, float* x, size_t n) { hcuda_divide_inplace(x, n, 7.0f); },
         {13.0f}, {13.0f / 7.0f}, true},
        {"multi_add_inplace fused",
         [](float*, float* x, size_t n) { hcuda_multi_add_inplace(x, n, kOnePlus, -1.0f); },
         {kOnePlus, 2.0f}, {kFused, 2.0f * kOnePlus - 1.0f}, true},
        {"sub_divide_inplace",
         [](float*, float* x, size_t n) { hcuda_sub_divide_inplace(x, n, 1.0f, 2.0f); }, {3.0f},
         {1.0f}, true},
        {"sqr_inplace", [](float*, float* x, size_t n) { hcuda_sqr_inplace(x, n); }, {-1.5f},
         {2.25f}, true},
        {"sqrtf_inplace", [](float*, float* x, size_t n) { hcuda_sqrtf_inplace(x, n); },
         {9.0f, -4.0f}, {3.0f, kNaN}, true},
        {"logf_inplace", [](float*, float* x, size_t n) { hcuda_logf_inplace(x, n); },
         {1.0f, 0.0f}, {0.0f, -kInf}, true},
        {"addto_float", [&](float*, float* x, size_t n) { hcuda_addto_float(x, b, n); },
         {1.0f, 1.0f, 1.0f}, {3.0f, 0.5f, 5.0f}, true},
        {"invert_inplace", [](float*, float* x, size_t n) { hcuda_invert_inplace(x, n); },
         {2.0f, 0.0f, -3.5f}, {-2.0f, -0.0f, 3.5f}, true},
    };
    const float fill = 99.0f;
    for (const OpCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = c.in.size();
        // Results that differ from the input and from the output's fill at
        // every element, so the array that holds the result tells which one
        // the operation wrote.
        for (size_t i = 0; i < n; ++i) {
            ASSERT_FALSE(same_bits(c.expected[i], c.in[i])) << "the table's element " << i;
            ASSERT_FALSE(same_bits(c.expected[i], fill)) << "the table's element " << i;
        }
        float* in = device_copy(c.in);
        float* out = device_copy(std::vector<float>(n, fill));
        c.op(out, in, n);
        const std::vector<float> in_after = host_copy(in, n), out_after = host_copy(out, n);
        const std::vector<float>& got = c.in_place ? in_after : out_after;
        const std::vector<float>& untouched = c.in_place ? out_after : in_after;
        const std::vector<float> untouched_was = c.in_place ? std::vector<float>(n, fill) : c.in;
        for (size_t i = 0; i < n; ++i) {
            if (std::isnan(c.expected[i]))
                EXPECT_TRUE(std::isnan(got[i])) << "element " << i << " is " << exact_text(got[i]);
            else
                EXPECT_SAME_BITS(got[i], c.expected[i]) << "element " << i;
            EXPECT_SAME_BITS(untouched[i], untouched_was[i])
                << (c.in_place ? "the unused output" : "the input") << " was written at element " << i;
        }
        cudaFree(in);
        cudaFree(out);
    }
    EXPECT_NE(kFused, kUnfused);
    cudaFree(b);
}

// The output may be the input array.
TEST(VectorArithmetic, OutputMayBeTheInput)
{
    float* x = device_copy({1.0f, 2.0f, 3.0f});
    hcuda_add_multi(x, x, 3, 1.0f, 2.0f);
    hcuda_x1d_multi(x, x, x, 3);
    EXPECT_EQ(host_copy(x, 3), (std::vector<float>{16.0f, 36.0f, 64.0f}));
    cudaFree(x);
}

// Each launch covers exactly its n elements: n = 0 runs nothing, n = 1025
// reaches the one active thread of the second block and nothing beyond.
TEST(VectorArithmetic, LaunchCoversExactlyNElements)
{
    hostlayer::set_worker_count(4);
    for (size_t n : {size_t(0), size_t(1), size_t(1024), size_t(1025), size_t(5000)}) {
        std::vector<float> h(n + 8, 1.0f);
        float* x = device_copy(h);
        hcuda_multi_inplace(x, n, 3.0f);
        hcuda_sub(x, x, n, 1.0f);
        std::vector<float> got = host_copy(x, n + 8);
        for (size_t i = 0; i < n + 8; ++i)
            ASSERT_EQ(got[i], i < n ? 2.0f : 1.0f) << "n=" << n << " i=" << i;
        cudaFree(x);
    }
}

TEST(RowStack, SumsAndProductsPerRowAndColumn)
{
    // Two rows of three, the second row's dot product fused per term.
    const int n = 3, m = 2;
    float* many = device_copy({1.0f, 2.0f, 3.0f, 1.0f, kOnePlus, 0.0f});
    float* one = device_copy({-1.0f, kOnePlus, 5.0f});
    float* out = device_copy(std::vector<float>(n * m, 99.0f));

    hcuda_correlation_manydata_with_data(many, one, out, n, m);
    std::vector<float> dots = host_copy(out, m);
    EXPECT_EQ(dots[0], fmaf(3.0f, 5.0f, fmaf(2.0f, kOnePlus, -1.0f)));
    EXPECT_SAME_BITS(dots[1], kFused);

    CV_LAUNCH(cuda_correlation_many_with_one_limited, 1, 32, 0, many, one, out, n, m, 1, 2);
    cudaDeviceSynchronize();
    EXPECT_EQ(host_copy(out, m), (std::vector<float>{2.0f * kOnePlus, kOnePlus * kOnePlus}));
    CV_LAUNCH(cuda_correlation_many_with_one_limited, 1, 32, 0, many, one, out, n, m, 2, 2);
    cudaDeviceSynchronize();
    EXPECT_EQ(host_copy(out, m), (std::vector<float>{0.0f, 0.0f}));

    CV_LAUNCH(cuda_sumX_manydata_to_data, 1, 32, 0, many, out, n, m);
    cudaDeviceSynchronize();
    EXPECT_EQ(host_copy(out, m), (std::vector<float>{6.0f, 1.0f + kOnePlus}));
    CV_LAUNCH(cuda_sumY_manydata_to_data, 1, 32, 0, many, out, n, m);
    cudaDeviceSynchronize();
    EXPECT_EQ(host_copy(out, n), (std::vector<float>{2.0f, 2.0f + kOnePlus, 3.0f}));
    float* products_d = device_copy(std::vector<float>(n * m, 99.0f));
    CV_LAUNCH(cuda_multiply_manydata_with_data, dim3(1, 1), dim3(2, 2), 0, many, one, products_d,
              n, m);
    cudaDeviceSynchronize();
    std::vector<float> products = host_copy(products_d, n * m);
    cudaFree(products_d);
    EXPECT_EQ(products, (std::vector<float>{-1.0f, 2.0f * kOnePlus, 99.0f, -1.0f,
                                            kOnePlus * kOnePlus, 99.0f}))
        << "a 2 x 2 grid covers columns 0 and 1 only";
    cudaFree(many);
    cudaFree(one);
    cudaFree(out);
}
