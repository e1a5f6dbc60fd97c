// Host statistics: the arithmetic order (double sums, float products, float
// line fit), extrema with their tie and NaN rules, the empty array, the
// angle wrap, the noise generator and the line fit.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "files/math_utils.h"

namespace {

TEST(HostExtrema, MaxMinMeanTable)
{
    const float nan = std::nanf("");
    struct Case {
        std::vector<float> x;
        float max, min, mean;
    } cases[] = {
        {{2, 5, 1, 5}, 5, 1, 3.25f},
        {{-3.5f}, -3.5f, -3.5f, -3.5f},
        {{7, 7, 7}, 7, 7, 7},
        {{4, 3, 2, 1}, 4, 1, 2.5f},  // falling values reach the minimum branch
    };
    for (const Case& c : cases) {
        float max = 0, min = 0, mean = 0;
        EXPECT_EQ(max_min_mean_value(c.x.data(), c.x.size(), max, min, mean), 0);
        EXPECT_EQ(max, c.max);
        EXPECT_EQ(min, c.min);
        EXPECT_EQ(mean, c.mean);
        float min2 = 0, max2 = 0, mean2 = 0;
        min_max_mean_value(c.x.data(), c.x.size(), min2, max2, mean2);
        EXPECT_EQ(min2, c.min);
        EXPECT_EQ(max2, c.max);
    }
    // A NaN never becomes an extreme but makes the mean NaN.
    std::vector<float> with_nan = {1, nan, 3};
    float max, min, mean;
    max_min_mean_value(with_nan.data(), 3, max, min, mean);
    EXPECT_EQ(max, 3.0f);
    EXPECT_EQ(min, 1.0f);
    EXPECT_TRUE(std::isnan(mean));
}

TEST(HostExtrema, EmptyArrayGivesZerosAndReadsNothing)
{
    float max = 9, min = 9, mean = 9;
    EXPECT_EQ(max_min_mean_value(nullptr, 0, max, min, mean), 0);
    EXPECT_EQ(max, 0.0f);
    EXPECT_EQ(min, 0.0f);
    EXPECT_EQ(mean, 0.0f);
    uint64_t imin = 5, imax = 5;
    min_max_value_and_index(nullptr, 0, min, max, imin, imax);
    EXPECT_EQ(imin, 0u);
    EXPECT_EQ(imax, 0u);
    EXPECT_EQ(max_value(nullptr, 0), 0.0f);
    EXPECT_EQ(min_index(nullptr, 0), 0u);
}

TEST(HostExtrema, IndicesKeepTheEarliestOfEquals)
{
    std::vector<float> a = {1, 7, 7};
    float v;
    uint64_t i;
    max_value_and_index(a.data(), a.size(), v, i);
    EXPECT_EQ(v, 7.0f);
    EXPECT_EQ(i, 1u);

    std::vector<float> b = {3, 1, 5, 1, 5, 0.5f};
    float max, min;
    uint64_t imax, imin;
    max_min_value_and_index(b.data(), b.size(), max, min, imax, imin);
    EXPECT_EQ(max, 5.0f);
    EXPECT_EQ(imax, 2u);
    EXPECT_EQ(min, 0.5f);
    EXPECT_EQ(imin, 5u);
    EXPECT_EQ(min_index(b.data(), 5), 1u);
    EXPECT_EQ(max_index(b.data(), b.size()), 2u);
    EXPECT_EQ(min_value(b.data(), b.size()), 0.5f);
}

// Sums are double, products float: 2^24 + 1 + 1 + 1 + 1 is exact in double
// but stays 2^24 in float; 4097^2 = 16785409 rounds to 16785408 in float.
TEST(HostSums, DoubleSumsOfFloatProducts)
{
    std::vector<float> big = {16777216.0f, 1, 1, 1, 1};
    EXPECT_EQ(hm_sum(big.data(), big.size()), 16777220.0);
    EXPECT_EQ(hm_mean(big.data(), big.size()), (float)(16777220.0 / 5.0));
    float max, min, mean;
    max_min_mean_value(big.data(), big.size(), max, min, mean);
    EXPECT_EQ(mean, (float)(16777220.0 / 5.0));
    // The line fit's helpers sum in float.
    EXPECT_EQ(Sum_Average(big.data(), 5), 16777216.0f / 5.0f);

    std::vector<float> sq = {4097.0f};
    EXPECT_EQ(hm_sum_sqr(sq.data(), 1), 16785408.0);
    EXPECT_EQ(hm_mod(sq.data(), 1), std::sqrt(16785408.0));
    EXPECT_EQ(hm_ccc_original(sq.data(), sq.data(), 1), 16785408.0);
    EXPECT_EQ(X_Y_By(sq.data(), sq.data(), 1), 16785408.0f);
}

TEST(HostSums, VarianceAndRunningUpdate)
{
    std::vector<float> x = {1, 2, 3, 4};
    EXPECT_EQ(hm_variance(x.data(), 4), 1.25f);
    EXPECT_NEAR(hm_stdv(x.data(), 4), 1.118034f, 1e-6);
    float mean, stdv;
    hm_mean_stdv(x.data(), 4, mean, stdv);
    EXPECT_EQ(mean, 2.5f);

    float m = 2.5f, s = 1.118034f;
    float ret = hm_update_mean_stdv_by_one_more(m, s, 4, 5.0f);
    EXPECT_EQ(ret, 3.0f);
    EXPECT_EQ(m, 3.0f);
    EXPECT_NEAR(s, 1.414214f, 1e-5);
}

TEST(HostNormalise, NormInPlaceAndWithMask)
{
    std::vector<float> x = {1, 2, 3, 4, 10};
    hm_norm_inplace(x.data(), x.size(), 2.0f, 1.0f);
    EXPECT_NEAR(hm_mean(x.data(), x.size()), 1.0f, 1e-6);
    EXPECT_NEAR(hm_stdv(x.data(), x.size()), 2.0f, 1e-5);

    // Only the weighted elements decide mean and deviation; all are changed.
    std::vector<float> y = {1, 2, 3, 100};
    std::vector<float> w = {1, 1, 1, 0};
    EXPECT_EQ(hm_norm_withmask_inplace(y.data(), w.data(), 4), 0.0f);
    const double s = std::sqrt(2.0 / 3.0);
    EXPECT_FLOAT_EQ(y[0], (float)(-1.0 / s));
    EXPECT_FLOAT_EQ(y[1], 0.0f);
    EXPECT_FLOAT_EQ(y[3], (float)(98.0 / s));

    std::vector<float> z = {1, 2, 3};
    hm_linear_norm_kb_inplace(z.data(), 3, 2.0f, -1.0f);
    hm_add_inplace(z.data(), 3, 1.0f);
    hm_multi_inplace(z.data(), 3, 3.0f);
    hm_sub_inplace(z.data(), 3, 6.0f);
    hm_divide_inplace(z.data(), 3, 2.0f);
    EXPECT_EQ(z, (std::vector<float>{0.0f, 3.0f, 6.0f}));
}

TEST(HostCorrelation, CoefficientsAndRfactors)
{
    std::vector<float> a = {1, 2, 3, 4};
    std::vector<float> b = {5, 7, 9, 11};  // 2a + 3
    const std::vector<float> a0 = a, b0 = b;
    EXPECT_NEAR(hm_ccc_norm(a.data(), b.data(), 4), 1.0f, 1e-6);
    EXPECT_EQ(a, a0);  // scratch copies only
    EXPECT_EQ(b, b0);
    EXPECT_NEAR(hm_ccc_norm_inplace(a.data(), b.data(), 4), 1.0f, 1e-6);
    EXPECT_NEAR(hm_mean(b.data(), 4), 0.0f, 1e-6);  // left normalised

    std::vector<float> p = {1, 0};
    std::vector<float> q = {0, 1};
    EXPECT_EQ(hm_ccc_unnorm(p.data(), q.data(), 2), 0.0f);
    EXPECT_EQ(correlation_all_ave(p.data(), p.data(), 2), 1.0);

    std::vector<float> r = {0, 2};
    std::vector<float> t = {0.5f, 1};
    EXPECT_DOUBLE_EQ(Rfactor_linear_each_ave(r.data(), t.data(), 2), (0.5 / 1e-5 + 0.5) / 2.0);
    EXPECT_DOUBLE_EQ(Rfactor_linear_all_ave(r.data(), t.data(), 2), 1.5 / 2.0);
    EXPECT_DOUBLE_EQ(Rfactor_square_all_ave(r.data(), t.data(), 2), std::sqrt(1.25 / 4.0));
    EXPECT_DOUBLE_EQ(Rfactor_square_each_ave(r.data(), t.data(), 2),
                     std::sqrt((0.25 / 1e-5 + 0.25) / 2.0));
}

// The angle being wrapped, for the alarm: a wrap that loops forever is
// stopped and named instead of stalling the whole test run.
volatile float angle_being_wrapped = 0.0f;

void report_endless_wrap(int)
{
    char text[96];
    const int n = snprintf(text, sizeof text, "hd_mod_angle_m90_p90(%g) did not return\n",
                           static_cast<double>(angle_being_wrapped));
    if (n > 0) (void)!write(2, text, static_cast<size_t>(n));
    _exit(1);
}

TEST(HostAngle, WrapTable)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float max = std::numeric_limits<float>::max();
    struct {
        float in, out;
    } cases[] = {
        {90, 90}, {90.5f, -89.5f}, {-10, -10}, {270, 90}, {-200, -20}, {0, 0}, {180, 0},
        // Magnitudes beyond the int range and far beyond the steps of 180
        // that a float can still take.
        {3e9f, -60}, {-5e9f, 40}, {1e30f, -60}, {-1e30f, 60}, {max, 0}, {-max, 0},
        // 180 minus a tiny amount rounds to 180, which wraps to 0.
        {-1e-45f, 0},
    };
    signal(SIGALRM, report_endless_wrap);
    for (const auto& c : cases) {
        angle_being_wrapped = c.in;
        alarm(5);
        EXPECT_EQ(hd_mod_angle_m90_p90(c.in), c.out) << c.in;
        alarm(0);
    }
    for (float no_angle : {inf, -inf, std::nanf("")}) {
        angle_being_wrapped = no_angle;
        alarm(5);
        EXPECT_TRUE(std::isnan(hd_mod_angle_m90_p90(no_angle))) << no_angle;
        alarm(0);
    }
    signal(SIGALRM, SIG_DFL);
}

TEST(HostNoise, SeedCountAndDistribution)
{
    struct {
        int count, stored;
        bool message;
    } cases[] = {{9, 50, true}, {1000001, 50, true}, {10, 10, false}, {1000000, 1000000, false}};
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        set_gn_seed(c.count);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(GN_SEED_NUM, c.stored);
        EXPECT_EQ(out, c.message ? "The number of seeds is too small/large! It will be set 50 "
                                   "as default."
                                 : "");
    }
    reset_gn_seed();
    EXPECT_EQ(GN_SEED_NUM, 50);

    srand(12345);
    const int n = 20000;
    double sum = 0, sum2 = 0;
    for (int i = 0; i < n; i++) {
        double v = Guassian_noise(2.0);
        sum += v;
        sum2 += v * v;
    }
    double mean = sum / n;
    EXPECT_NEAR(mean, 0.0, 0.1);
    EXPECT_NEAR(std::sqrt(sum2 / n - mean * mean), 2.0, 0.1);
}

TEST(HostLineFit, ExactLineAndEmpty)
{
    std::vector<float> x = {0, 1, 2};
    std::vector<float> y = {1, 3, 5};
    float k = 0, b = 0;
    Line_Fit(x.data(), y.data(), 3, k, b);
    EXPECT_EQ(k, 2.0f);
    EXPECT_EQ(b, 1.0f);
    EXPECT_EQ(Squre_sum(y.data(), 3), 35.0f);
    Line_Fit(nullptr, nullptr, 0, k, b);
    EXPECT_EQ(k, 0.0f);
    EXPECT_EQ(b, 0.0f);
}

TEST(HostShared, GaussianWeightsAndSwap)
{
    EXPECT_DOUBLE_EQ(guas(1.0, 1.0), std::exp(-0.5));
    EXPECT_DOUBLE_EQ(guas(3.0, 2.0), std::exp(-9.0 / 8.0));
    EXPECT_FLOAT_EQ(guasf(2.0f, 1.0f), std::exp(-2.0f));
    float a = 1, b = 2;
    swap_xy(a, b);
    EXPECT_EQ(a, 2.0f);
    EXPECT_EQ(b, 1.0f);
}

}  // namespace
