// Host statistics on float arrays: sums, means, spread, normalisation,
// arithmetic with constants, correlation coefficients, R-factors, extrema,
// an angle wrap, a Gaussian noise generator and a least-squares line fit.
// Sums are accumulated in double in index order; products and differences
// of floats are formed in single precision before they are widened.
#pragma once

#include <cmath>
#include <cstdint>

#include "platform/gpu.h"

// Number of uniform samples that Guassian_noise sums (10 to 1000000).
extern int GN_SEED_NUM;

// Sums, means and spread (population values).
double hm_sum(const float* x, uint64_t n);
float hm_mean(const float* x, uint64_t n);
double hm_sum_sqr(const float* x, uint64_t n);
double hm_mod(const float* x, uint64_t n);
float hm_variance(const float* x, uint64_t n);
float hm_stdv(const float* x, uint64_t n);
void hm_mean_stdv(const float* x, uint64_t n, float& mean, float& stdv);
// Adds one value v to the mean and standard deviation of n values; returns
// the new mean (also stored into mean).
float hm_update_mean_stdv_by_one_more(float& mean, float& stdv, uint64_t n, float v);

// Normalisation and arithmetic with constants, in single precision.
void hm_norm(float* out, const float* in, uint64_t n, float scale, float offset);
void hm_norm_inplace(float* x, uint64_t n, float scale, float offset);
void hm_add_inplace(float* x, uint64_t n, float c);
void hm_sub_inplace(float* x, uint64_t n, float c);
void hm_multi_inplace(float* x, uint64_t n, float c);
void hm_divide_inplace(float* x, uint64_t n, float c);
void hm_linear_norm_kb_inplace(float* x, uint64_t n, float k, float b);
// Weighted normalisation (weights usually a 0/1 mask) in double; returns 0.0.
float hm_norm_withmask_inplace(float* x, const float* w, uint64_t n);

// Correlation and R-factors; a is the reference, b the compared array.
double hm_ccc_original(const float* a, const float* b, uint64_t n);
float hm_ccc_unnorm(const float* a, const float* b, uint64_t n);
float hm_ccc_norm_inplace(float* a, float* b, uint64_t n);
float hm_ccc_norm(const float* a, const float* b, uint64_t n);
double correlation_all_ave(const float* a, const float* b, uint64_t n);

// sab / sqrt(saa * sbb) over the float products a*b, a*a and b*b summed in
// double: the correlation of correlation_all_ave, inline for host and device.
__host__ __device__ inline double correlation_of_products(const float* a, const float* b,
                                                          uint64_t n)
{
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (uint64_t i = 0; i < n; i++) {
        float ab = a[i] * b[i];
        float aa = a[i] * a[i];
        float bb = b[i] * b[i];
        sab += (double)ab;
        saa += (double)aa;
        sbb += (double)bb;
    }
    return sab / sqrt(saa * sbb);
}
double Rfactor_linear_all_ave(const float* a, const float* b, uint64_t n);
double Rfactor_square_all_ave(const float* a, const float* b, uint64_t n);
double Rfactor_linear_each_ave(const float* a, const float* b, uint64_t n);
double Rfactor_square_each_ave(const float* a, const float* b, uint64_t n);

// Extrema: searches start from element 0 with strict comparisons, so of
// equal values the earliest stays. A count of 0 gives zeros and reads nothing.
int max_min_mean_value(const float* x, uint64_t n, float& max, float& min, float& mean);
int min_max_mean_value(const float* x, uint64_t n, float& min, float& max, float& mean);
int min_max_value_and_index(const float* x, uint64_t n, float& min, float& max,
                            uint64_t& min_idx, uint64_t& max_idx);
int max_min_value_and_index(const float* x, uint64_t n, float& max, float& min,
                            uint64_t& max_idx, uint64_t& min_idx);
int min_value_and_index(const float* x, uint64_t n, float& min, uint64_t& idx);
int max_value_and_index(const float* x, uint64_t n, float& max, uint64_t& idx);
float min_value(const float* x, uint64_t n);
float max_value(const float* x, uint64_t n);
uint64_t min_index(const float* x, uint64_t n);
uint64_t max_index(const float* x, uint64_t n);

// The angle (degrees) wrapped into (-90, 90] modulo 180, for any finite
// angle; NaN for an infinite or NaN angle.
float hd_mod_angle_m90_p90(float angle);

// Approximately normal value of standard deviation sigma from the C rand().
double Guassian_noise(double sigma);
void set_gn_seed(int count);
void reset_gn_seed();

// Least-squares line y = k * x + b, in single precision.
void Line_Fit(const float* x, const float* y, int n, float& k, float& b);
float Sum_Average(const float* x, int n);
float X_Y_By(const float* x, const float* y, int n);
float Squre_sum(const float* x, int n);

// Gaussian weight exp(-x^2 / (2 s^2)), computed as exp(-x*x / ((s+s)*s)).
__host__ __device__ inline double guas(double x, double s)
{
    return exp(-x * x / ((s + s) * s));
}

__host__ __device__ inline float guasf(float x, float s)
{
    return expf(-x * x / ((s + s) * s));
}

__host__ __device__ inline void swap_xy(float& a, float& b)
{
    float t = a;
    a = b;
    b = t;
}
