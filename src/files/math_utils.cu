// Host statistics on float arrays. The arithmetic order is fixed: sums in
// double in index order, products and differences of floats formed in single
// precision and then widened, divisions by the count in double.
#include "files/math_utils.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/gpu.h"
#include "platform/report.h"

int GN_SEED_NUM = 50;

// ---------------------------------------------------------------------------
// Sums, means and spread.

double hm_sum(const float* x, uint64_t n)
{
    double sum = 0.0;
    for (uint64_t i = 0; i < n; i++) sum += (double)x[i];
    return sum;
}

float hm_mean(const float* x, uint64_t n)
{
    return (float)(hm_sum(x, n) / (double)n);
}

double hm_sum_sqr(const float* x, uint64_t n)
{
    double sum = 0.0;
    for (uint64_t i = 0; i < n; i++) {
        float sq = x[i] * x[i];
        sum += (double)sq;
    }
    return sum;
}

double hm_mod(const float* x, uint64_t n)
{
    return sqrt(hm_sum_sqr(x, n));
}

float hm_variance(const float* x, uint64_t n)
{
    float m = hm_mean(x, n);
    double sum = 0.0;
    for (uint64_t i = 0; i < n; i++) {
        float d = x[i] - m;
        float sq = d * d;
        sum += (double)sq;
    }
    return (float)(sum / (double)n);
}

float hm_stdv(const float* x, uint64_t n)
{
    return sqrtf(hm_variance(x, n));
}

void hm_mean_stdv(const float* x, uint64_t n, float& mean, float& stdv)
{
    mean = hm_mean(x, n);
    stdv = hm_stdv(x, n);
}

float hm_update_mean_stdv_by_one_more(float& mean, float& stdv, uint64_t n, float v)
{
    float nf = (float)n;
    float s1 = nf * mean + v;
    float sq_sum = stdv * stdv + mean * mean;
    float s2 = v * v + sq_sum * nf;
    double n1 = (double)n + 1.0;
    float new_mean = (float)((double)s1 / n1);
    float new_mean_sq = new_mean * new_mean;
    float new_stdv = (float)sqrt((double)s2 / n1 - (double)new_mean_sq);
    mean = new_mean;
    stdv = new_stdv;
    return new_mean;
}

// ---------------------------------------------------------------------------
// Normalisation and arithmetic with constants.

void hm_norm(float* out, const float* in, uint64_t n, float scale, float offset)
{
    // Both statistics are taken before anything is written, so out may be in.
    float m = hm_mean(in, n);
    float s = hm_stdv(in, n);
    float factor = scale / s;
    for (uint64_t i = 0; i < n; i++) out[i] = (in[i] - m) * factor + offset;
}

void hm_norm_inplace(float* x, uint64_t n, float scale, float offset)
{
    hm_norm(x, x, n, scale, offset);
}

void hm_add_inplace(float* x, uint64_t n, float c)
{
    for (uint64_t i = 0; i < n; i++) x[i] = x[i] + c;
}

void hm_sub_inplace(float* x, uint64_t n, float c)
{
    for (uint64_t i = 0; i < n; i++) x[i] = x[i] - c;
}

void hm_multi_inplace(float* x, uint64_t n, float c)
{
    for (uint64_t i = 0; i < n; i++) x[i] = x[i] * c;
}

void hm_divide_inplace(float* x, uint64_t n, float c)
{
    for (uint64_t i = 0; i < n; i++) x[i] = x[i] / c;
}

void hm_linear_norm_kb_inplace(float* x, uint64_t n, float k, float b)
{
    for (uint64_t i = 0; i < n; i++) x[i] = x[i] * k + b;
}

float hm_norm_withmask_inplace(float* x, const float* w, uint64_t n)
{
    double weight_sum = hm_sum(w, n);
    double weighted = 0.0;
    for (uint64_t i = 0; i < n; i++) {
        float p = w[i] * x[i];
        weighted += (double)p;
    }
    double m = weighted / weight_sum;
    double var = 0.0;
    for (uint64_t i = 0; i < n; i++) {
        double d = (double)x[i] - m;
        var += (double)w[i] * d * d;
    }
    double s = sqrt(var / weight_sum);
    for (uint64_t i = 0; i < n; i++) x[i] = (float)(((double)x[i] - m) / s);
    return 0.0f;
}

// ---------------------------------------------------------------------------
// Correlation and R-factors.

double hm_ccc_original(const float* a, const float* b, uint64_t n)
{
    double sum = 0.0;
    for (uint64_t i = 0; i < n; i++) {
        float p = a[i] * b[i];
        sum += (double)p;
    }
    return sum;
}

float hm_ccc_unnorm(const float* a, const float* b, uint64_t n)
{
    return (float)correlation_all_ave(a, b, n);
}

float hm_ccc_norm_inplace(float* a, float* b, uint64_t n)
{
    hm_norm_inplace(a, n, 1.0f, 0.0f);
    hm_norm_inplace(b, n, 1.0f, 0.0f);
    return hm_ccc_unnorm(a, b, n);
}

float hm_ccc_norm(const float* a, const float* b, uint64_t n)
{
    size_t bytes = (size_t)n * sizeof(float);
    float* ca = (float*)malloc(bytes ? bytes : 1);
    float* cb = (float*)malloc(bytes ? bytes : 1);
    if (!ca || !cb) CV_FATAL("hm_ccc_norm", "host memory allocation failed");
    if (bytes) {
        memcpy(ca, a, bytes);
        memcpy(cb, b, bytes);
    }
    float r = hm_ccc_norm_inplace(ca, cb, n);
    free(ca);
    free(cb);
    return r;
}

double correlation_all_ave(const float* a, const float* b, uint64_t n)
{
    return correlation_of_products(a, b, n);
}

double Rfactor_linear_all_ave(const float* a, const float* b, uint64_t n)
{
    double diff_sum = 0.0, ref_sum = 0.0;
    for (uint64_t i = 0; i < n; i++) {
        float d = a[i] - b[i];
        diff_sum += fabs((double)d);
        ref_sum += fabs((double)a[i]);
    }
    return diff_sum / ref_sum;
}

double Rfactor_square_all_ave(const float* a, const float* b, uint64_t n)
{
    double diff_sum = 0.0, ref_sum = 0.0;
    for (uint64_t i = 0; i < n; i++) {
        float d = a[i] - b[i];
        float dd = d * d;
        float aa = a[i] * a[i];
        diff_sum += (double)dd;
        ref_sum += (double)aa;
    }
    return sqrt(diff_sum / ref_sum);
}

double Rfactor_linear_each_ave(const float* a, const float* b, uint64_t n)
{
    double sum = 0.0;
    for (uint64_t i = 0; i < n; i++) {
        float d = a[i] - b[i];
        double ref = fabs((double)a[i]);
        if (ref < 1e-5) ref = 1e-5;
        sum += fabs((double)d) / ref;
    }
    return sum / (double)n;
}

double Rfactor_square_each_ave(const float* a, const float* b, uint64_t n)
{
    double sum = 0.0;
    for (uint64_t i = 0; i < n; i++) {
        float d = a[i] - b[i];
        float dd = d * d;
        float aa = a[i] * a[i];
        double ref = (double)aa;
        if (ref < 1e-5) ref = 1e-5;
        sum += (double)dd / ref;
    }
    return sqrt(sum / (double)n);
}

// ---------------------------------------------------------------------------
// Extrema. One loop serves all: the maximum is tested first, the minimum only
// when the value is no new maximum; strict tests keep the earliest of equals
// and never let a NaN win.

static void scan_extrema(const float* x, uint64_t n, float& max, float& min, double& sum,
                         uint64_t& max_idx, uint64_t& min_idx)
{
    max = min = x[0];
    max_idx = min_idx = 0;
    sum = 0.0;
    for (uint64_t i = 0; i < n; i++) {
        if (x[i] > max) {
            max = x[i];
            max_idx = i;
        } else if (min > x[i]) {
            min = x[i];
            min_idx = i;
        }
        sum += (double)x[i];
    }
}

int max_min_mean_value(const float* x, uint64_t n, float& max, float& min, float& mean)
{
    if (n == 0) {
        max = min = mean = 0.0f;
        return 0;
    }
    double sum;
    uint64_t imax, imin;
    scan_extrema(x, n, max, min, sum, imax, imin);
    mean = (float)(sum / (double)n);
    return 0;
}

int min_max_mean_value(const float* x, uint64_t n, float& min, float& max, float& mean)
{
    return max_min_mean_value(x, n, max, min, mean);
}

int min_max_value_and_index(const float* x, uint64_t n, float& min, float& max,
                            uint64_t& min_idx, uint64_t& max_idx)
{
    if (n == 0) {
        min = max = 0.0f;
        min_idx = max_idx = 0;
        return 0;
    }
    double sum;
    scan_extrema(x, n, max, min, sum, max_idx, min_idx);
    return 0;
}

int max_min_value_and_index(const float* x, uint64_t n, float& max, float& min,
                            uint64_t& max_idx, uint64_t& min_idx)
{
    return min_max_value_and_index(x, n, min, max, min_idx, max_idx);
}

int min_value_and_index(const float* x, uint64_t n, float& min, uint64_t& idx)
{
    min = 0.0f;
    idx = 0;
    if (n == 0) return 0;
    min = x[0];
    for (uint64_t i = 1; i < n; i++) {
        if (min > x[i]) {
            min = x[i];
            idx = i;
        }
    }
    return 0;
}

int max_value_and_index(const float* x, uint64_t n, float& max, uint64_t& idx)
{
    max = 0.0f;
    idx = 0;
    if (n == 0) return 0;
    max = x[0];
    for (uint64_t i = 1; i < n; i++) {
        if (x[i] > max) {
            max = x[i];
            idx = i;
        }
    }
    return 0;
}

float min_value(const float* x, uint64_t n)
{
    float v;
    uint64_t i;
    min_value_and_index(x, n, v, i);
    return v;
}

float max_value(const float* x, uint64_t n)
{
    float v;
    uint64_t i;
    max_value_and_index(x, n, v, i);
    return v;
}

uint64_t min_index(const float* x, uint64_t n)
{
    float v;
    uint64_t i;
    min_value_and_index(x, n, v, i);
    return i;
}

uint64_t max_index(const float* x, uint64_t n)
{
    float v;
    uint64_t i;
    max_value_and_index(x, n, v, i);
    return i;
}

// ---------------------------------------------------------------------------
// Angle wrap, noise, line fit.

float hd_mod_angle_m90_p90(float angle)
{
    // An infinite or NaN angle has no direction.
    if (!std::isfinite(angle)) return NAN;
    // fmodf is exact, so this is the value that adding 180 until the angle is
    // no longer negative gives for ordinary angles, reached in one step for
    // any magnitude; the one rounding is that of the last such addition.
    angle = fmodf(angle, 180.0f);
    if (angle < 0.0f) angle += 180.0f;
    int whole = (int)angle;
    float frac = angle - (float)whole;
    float v = (float)(whole % 180) + frac;
    if (v > 90.0f) v = v - 180.0f;
    return v;
}

double Guassian_noise(double sigma)
{
    int count = GN_SEED_NUM;
    double sum = 0.0;
    for (int i = 0; i < count; i++) sum += (double)rand() / 2147483648.0;
    return sqrt(12.0 / count) * (sum - count / 2.0) * sigma;
}

void set_gn_seed(int count)
{
    if (count >= 10 && count <= 1000000) {
        GN_SEED_NUM = count;
    } else {
        printf("The number of seeds is too small/large! It will be set 50 as default.");
        GN_SEED_NUM = 50;
    }
}

void reset_gn_seed()
{
    GN_SEED_NUM = 50;
}

float Sum_Average(const float* x, int n)
{
    float sum = 0.0f;
    for (int i = 0; i < n; i++) sum += x[i];
    return sum / (float)n;
}

float X_Y_By(const float* x, const float* y, int n)
{
    float sum = 0.0f;
    for (int i = 0; i < n; i++) sum += x[i] * y[i];
    return sum;
}

float Squre_sum(const float* x, int n)
{
    float sum = 0.0f;
    for (int i = 0; i < n; i++) sum += x[i] * x[i];
    return sum;
}

void Line_Fit(const float* x, const float* y, int n, float& k, float& b)
{
    if (n < 1) {
        k = b = 0.0f;
        return;
    }
    float nf = (float)n;
    float mx = Sum_Average(x, n);
    float my = Sum_Average(y, n);
    float sxx = Squre_sum(x, n);
    float sxy = X_Y_By(x, y, n);
    k = (sxy - nf * mx * my) / (sxx - nf * mx * mx);
    b = my - k * mx;
}
