// Sums of products, Pearson coefficients and FFT cross-correlation maps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "files/math_utils.h"
#include "gpu/cuda_general.h"
#include "gpu/process2d_raw_ccf.h"
#include "platform/host_layer.h"

namespace {

// Deterministic values in [-1, 1) from a linear congruential sequence.
std::vector<float> noise_image(int nx, int ny, uint32_t seed)
{
    std::vector<float> v((size_t)nx * ny);
    uint32_t s = seed;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = (float)(s >> 8) / (float)(1u << 23) - 1.0f;
    }
    return v;
}

float* upload(const std::vector<float>& h, size_t extra = 0)
{
    float* d = nullptr;
    cudaMalloc(&d, (h.size() + extra) * sizeof(float));
    memcpy_H2D(d, h.data(), h.size() * sizeof(float));
    return d;
}

std::vector<float> download(const float* d, size_t n)
{
    std::vector<float> h(n);
    memcpy_D2H(h.data(), d, n * sizeof(float));
    return h;
}

// Direct circular correlation: out at shift d placed at (nx/2 + dx, ny/2 + dy)
// modulo the size, sum a(p + d) b(p) / sqrt(sum a^2 sum b^2), in double.
std::vector<double> direct_ccf(const std::vector<float>& a, const std::vector<float>& b, int nx,
                               int ny)
{
    double qa = 0, qb = 0;
    for (size_t i = 0; i < a.size(); i++) {
        qa += (double)a[i] * a[i];
        qb += (double)b[i] * b[i];
    }
    std::vector<double> out(a.size());
    for (int dy = 0; dy < ny; dy++)
        for (int dx = 0; dx < nx; dx++) {
            double s = 0;
            for (int y = 0; y < ny; y++)
                for (int x = 0; x < nx; x++)
                    s += (double)a[((y + dy) % ny) * nx + (x + dx) % nx] * b[y * nx + x];
            int ox = (dx + nx / 2) % nx, oy = (dy + ny / 2) % ny;
            out[oy * nx + ox] = s / std::sqrt(qa * qb);
        }
    return out;
}

std::vector<float> mean_free(std::vector<float> v)
{
    double m = 0;
    for (float x : v) m += x;
    m /= (double)v.size();
    for (float& x : v) x = (float)(x - m);
    return v;
}

size_t index_of_max(const std::vector<float>& v)
{
    size_t k = 0;
    for (size_t i = 1; i < v.size(); i++)
        if (v[i] > v[k]) k = i;
    return k;
}

}  // namespace

TEST(SumOfProducts, RowSumsAreFusedAndAddedInDoubleInRowOrder)
{
    // More rows than one block of 1024 threads; a guard behind the row sums.
    const int nx = 5, ny = 1100;
    std::vector<float> a = noise_image(nx, ny, 1), b = noise_image(nx, ny, 2);
    float* da = upload(a);
    float* db = upload(b);
    std::vector<float> guard(ny + 4, 777.0f);
    float* drows = upload(guard);
    hcuda_x2d_ccc_lineX(da, db, drows, nx, ny);
    std::vector<float> rows = download(drows, ny + 4);

    std::vector<float> want(ny);
    for (int r = 0; r < ny; r++) {
        float acc = 0.0f;
        for (int x = 0; x < nx; x++) acc = fmaf(a[r * nx + x], b[r * nx + x], acc);
        want[r] = acc;
        ASSERT_EQ(rows[r], acc) << "row " << r;
    }
    for (int k = 0; k < 4; k++) EXPECT_EQ(rows[ny + k], 777.0f);

    EXPECT_EQ(hcuda_x2d_ccc(da, db, nx, ny), (float)hm_sum(want.data(), ny));
    EXPECT_EQ(gpu_x2d_ccc(a.data(), b.data(), nx, ny), (float)hm_sum(want.data(), ny));
    cudaFree(da);
    cudaFree(db);
    cudaFree(drows);
}

TEST(PearsonCoefficient, SelfNegativeAndScaledCopies)
{
    const int nx = 23, ny = 17;
    std::vector<float> a = noise_image(nx, ny, 3);
    std::vector<float> neg(a.size()), affine(a.size());
    for (size_t i = 0; i < a.size(); i++) {
        neg[i] = -a[i];
        affine[i] = 3.0f * a[i] + 10.0f;  // the coefficient ignores offset and scale
    }
    EXPECT_NEAR(gpu_x2d_norm_ccc(a.data(), a.data(), nx, ny), 1.0f, 1e-5);
    EXPECT_NEAR(gpu_x2d_norm_ccc(a.data(), neg.data(), nx, ny), -1.0f, 1e-5);
    EXPECT_NEAR(gpu_x2d_norm_ccc(a.data(), affine.data(), nx, ny), 1.0f, 1e-5);

    std::vector<float> b = noise_image(nx, ny, 4);
    std::vector<float> ma = mean_free(a), mb = mean_free(b);
    double want = correlation_all_ave(ma.data(), mb.data(), ma.size());
    EXPECT_NEAR(gpu_x2d_norm_ccc(a.data(), b.data(), nx, ny), want, 1e-5);
}

TEST(PearsonCoefficient, PlainFormKeepsInputsInPlaceFormConsumesThem)
{
    const int nx = 16, ny = 9;
    std::vector<float> a = noise_image(nx, ny, 5), b = noise_image(nx, ny, 6);
    for (float& x : b) x += 2.0f;
    float* da = upload(a);
    float* db = upload(b);
    float plain = hcuda_x2d_norm_ccc(da, db, nx, ny);
    EXPECT_EQ(download(da, a.size()), a);
    EXPECT_EQ(download(db, b.size()), b);
    float consumed = hcuda_x2d_norm_ccc_inplace(da, db, nx, ny);
    EXPECT_EQ(plain, consumed);
    EXPECT_NE(download(db, b.size()), b);
    cudaFree(da);
    cudaFree(db);
}

TEST(PearsonCoefficient, ConstantImageGivesNaN)
{
    std::vector<float> flat(12, 4.0f), a = noise_image(4, 3, 7);
    EXPECT_TRUE(std::isnan(gpu_x2d_norm_ccc(flat.data(), a.data(), 4, 3)));
}

TEST(CorrelationMap, MatchesDirectCircularCorrelation)
{
    // Even and odd sizes: the centre swap must place zero shift at (nx/2, ny/2).
    const int sizes[][2] = {{16, 12}, {15, 9}, {10, 7}, {5, 2}};
    for (const auto& s : sizes) {
        int nx = s[0], ny = s[1];
        SCOPED_TRACE(testing::Message() << nx << " x " << ny);
        std::vector<float> a = noise_image(nx, ny, 11), b = noise_image(nx, ny, 12);
        std::vector<float> map(a.size());
        ASSERT_EQ(gpu_x2d_ccf(a.data(), b.data(), map.data(), nx, ny), 0);
        std::vector<double> want = direct_ccf(mean_free(a), mean_free(b), nx, ny);
        for (size_t i = 0; i < map.size(); i++) ASSERT_NEAR(map[i], want[i], 2e-5) << "at " << i;
    }
}

TEST(CorrelationMap, PeakOfSelfAndOfShiftedCopy)
{
    const int nx = 32, ny = 24;
    std::vector<float> b = noise_image(nx, ny, 21), a(b.size());
    // a(p) = b(p - (3, 0)), circularly.
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++) a[y * nx + x] = b[y * nx + (x - 3 + nx) % nx];
    std::vector<float> map(b.size());

    gpu_x2d_ccf(b.data(), b.data(), map.data(), nx, ny);
    EXPECT_EQ(index_of_max(map), (size_t)(ny / 2 * nx + nx / 2));
    EXPECT_NEAR(map[ny / 2 * nx + nx / 2], 1.0f, 1e-5);

    gpu_x2d_ccf(a.data(), b.data(), map.data(), nx, ny);
    EXPECT_EQ(index_of_max(map), (size_t)(ny / 2 * nx + nx / 2 + 3));
    EXPECT_NEAR(map[ny / 2 * nx + nx / 2 + 3], 1.0f, 1e-5);
}

TEST(CorrelationMap, DeviceFormIsNotMeanCorrectedAndKeepsInputs)
{
    const int nx = 12, ny = 8;
    std::vector<float> a = noise_image(nx, ny, 31), b = noise_image(nx, ny, 32);
    for (float& x : a) x += 1.5f;
    float* da = upload(a);
    float* db = upload(b);
    float* dout = upload(std::vector<float>(a.size(), 0.0f));
    ASSERT_EQ(hcuda_x2d_ccf(da, db, dout, nx, ny), 0);
    std::vector<float> map = download(dout, a.size());
    std::vector<double> want = direct_ccf(a, b, nx, ny);
    for (size_t i = 0; i < map.size(); i++) ASSERT_NEAR(map[i], want[i], 2e-5) << "at " << i;
    EXPECT_EQ(download(da, a.size()), a);
    EXPECT_EQ(download(db, b.size()), b);
    cudaFree(da);
    cudaFree(db);
    cudaFree(dout);
}

TEST(CorrelationMap, TemporariesAreReleased)
{
    const int nx = 8, ny = 6;
    std::vector<float> a = noise_image(nx, ny, 41), b = noise_image(nx, ny, 42), map(a.size());
    size_t before = hostlayer::device_bytes_in_use();
    gpu_x2d_ccf(a.data(), b.data(), map.data(), nx, ny);
    gpu_x2d_norm_ccc(a.data(), b.data(), nx, ny);
    gpu_x2d_ccc(a.data(), b.data(), nx, ny);
    EXPECT_EQ(hostlayer::device_bytes_in_use(), before);
}

// The device form (run here on the host) against the coefficient written
// out: products rounded to float, summed in double, sab / sqrt(saa * sbb),
// on 40 pairs of images (a different rounding shows on some of them). The
// data have 24 significant bits, so the float products round.
TEST(DeviceCorrelationAverage, FloatProductsSummedInDouble)
{
    bool rounded = false;
    for (uint32_t seed = 51; seed < 91; seed += 1) {
        std::vector<float> a = noise_image(7, 5, seed), b = noise_image(7, 5, seed + 1000);
        double sab = 0, saa = 0, sbb = 0;
        for (size_t i = 0; i < a.size(); i++) {
            sab += double(a[i] * b[i]);
            saa += double(a[i] * a[i]);
            sbb += double(b[i] * b[i]);
            rounded = rounded || double(a[i] * b[i]) != double(a[i]) * b[i];
        }
        EXPECT_EQ(dev_correlation_all_ave(a.data(), b.data(), a.size()), sab / std::sqrt(saa * sbb))
            << "seed " << seed;
    }
    EXPECT_TRUE(rounded);

    std::vector<float> a = noise_image(7, 5, 51), twice(a.size()), negated(a.size());
    for (size_t i = 0; i < a.size(); i++) {
        twice[i] = 2.0f * a[i];
        negated[i] = -a[i];
    }
    EXPECT_NEAR(dev_correlation_all_ave(a.data(), twice.data(), a.size()), 1.0, 1e-12);
    EXPECT_NEAR(dev_correlation_all_ave(a.data(), negated.data(), a.size()), -1.0, 1e-12);
}
