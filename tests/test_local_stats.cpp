// Local average and local sigma over a soft disc (mirror-padded and
// circular), background subtraction, and the box-window kernels, against
// direct evaluation of their definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gpu/cuda_general.h"
#include "gpu/img_filter_local.h"
#include "test_support.h"

namespace {

// Deterministic input: a linear congruential step per pixel, with its top 24 bits scaled into [0,
// 1), so the device call and the reference see the same image for a given seed.
std::vector<float> noise_image(int nx, int ny, unsigned seed)
{
    std::vector<float> v(static_cast<size_t>(nx) * ny);
    unsigned s = seed;
    for (size_t i = 0; i < v.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        // A ramp in x plus noise: a half-pixel shift of the disc shows.
        v[i] = 0.3f * static_cast<float>(i % nx) + static_cast<float>(s >> 8) / 16777216.0f;
    }
    return v;
}

// Weight 1 inside R, a Gaussian edge of sigma w/3 over (R, R + w], 0 beyond; e.g. d = R + w gives
// exp(-4.5), about 0.011.
double soft_disc(double d, double R, double w)
{
    if (d > R + w) return 0.0;
    if (d > R) return std::exp(-(d - R) * (d - R) / (2.0 * (w / 3.0) * (w / 3.0)));
    return 1.0;
}

// Mirror-padded local average by its definition: the disc centred at
// (x - 0.5, y - 0.5) over the periodic 2nx x 2ny mirror frame, weights
// normalised by their sum over the frame.
std::vector<double> mpad_average(const std::vector<double>& img, int nx, int ny, double R,
                                 double w)
{
    // The mirror frame is twice the image each way, so reflections repeat with period W and H.
    int W = 2 * nx, H = 2 * ny;
    auto padded = [&](int u, int v) {
        // Double modulo maps negative indices into [0, W) as well, since C++ % keeps the sign of
        // the dividend.
        u = ((u % W) + W) % W;
        v = ((v % H) + H) % H;
        // Reflection without repeating the edge twice at the seam: with nx = 14, u = 14 reads
        // column 13 and u = 27 reads column 0.
        int x = u < nx ? u : W - 1 - u, y = v < ny ? v : H - 1 - v;
        return img[y * nx + x];
    };
    // S is the same for every pixel: the per-pixel offsets below run over exactly the values u -
    // (nx - 0.5) takes here, so it is summed once.
    double S = 0;
    for (int v = 0; v < H; ++v)
        for (int u = 0; u < W; ++u) S += soft_disc(std::hypot(u - (nx - 0.5), v - (ny - 0.5)), R, w);
    std::vector<double> out(img.size());
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            double s = 0;
            // One full period around (x, y), so each frame pixel is counted exactly once and the
            // disc centre lands at (x - 0.5, y - 0.5).
            for (int v = y - ny; v < y + ny; ++v)
                for (int u = x - nx; u < x + nx; ++u)
                    s += padded(u, v) * soft_disc(std::hypot(u - x + 0.5, v - y + 0.5), R, w);
            // Normalising by the full-frame weight sum returns the constant itself on a constant
            // image.
            out[y * nx + x] = s / S;
        }
    return out;
}

// Circular local average: the image itself is the periodic frame; the disc
// sits at the mask centre ((nx - 1)/2, (ny - 1)/2) shifted by (nx/2, ny/2).
std::vector<double> circular_average(const std::vector<double>& img, int nx, int ny, double R,
                                     double w)
{
    // Even sizes put the centre between pixels (nx = 10 gives 4.5), odd sizes on one (nx = 9 gives
    // 4).
    double cx = (nx - 1) / 2.0, cy = (ny - 1) / 2.0;
    double S = 0;
    for (int n = 0; n < ny; ++n)
        for (int m = 0; m < nx; ++m) S += soft_disc(std::hypot(m - cx, n - cy), R, w);
    std::vector<double> out(img.size());
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            double s = 0;
            for (int n = 0; n < ny; ++n)
                for (int m = 0; m < nx; ++m) {
                    // Mask column nx/2 reads image column x: for nx = 10 that is column 5, half a
                    // pixel past the centre 4.5, so the disc sits at x - 0.5; for nx = 9, nx/2 =
                    // cx and it sits on x.
                    int u = (((m + x - nx / 2) % nx) + nx) % nx;
                    int v = (((n + y - ny / 2) % ny) + ny) % ny;
                    s += img[v * nx + u] * soft_disc(std::hypot(m - cx, n - cy), R, w);
                }
            out[y * nx + x] = s / S;
        }
    return out;
}

// References run in double, so their rounding stays small next to the tolerances.
std::vector<double> widen(const std::vector<float>& v) { return {v.begin(), v.end()}; }

struct Size {
    int nx, ny;
};

TEST(LocalAverage, MirrorPaddedMatchesTheDefinitionOnRectangles)
{
    const float R = 3.0f, w = 4.0f;
    // Both wide and tall shapes, so an exchange of nx and ny in the device code would show.
    for (Size s : {Size{14, 8}, Size{8, 14}, Size{10, 10}}) {
        SCOPED_TRACE(std::to_string(s.nx) + "x" + std::to_string(s.ny));
        std::vector<float> img = noise_image(s.nx, s.ny, 3);
        std::vector<float> got(img.size());
        gpu_2d_local_ave_softR_mpad(got.data(), img.data(), s.nx, s.ny, R, w);
        std::vector<double> want = mpad_average(widen(img), s.nx, s.ny, R, w);
        for (size_t i = 0; i < img.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-5 * 5.0) << i;

        // Local sigma from the same definition.
        std::vector<double> sq(img.size());
        // Sigma is sqrt(E[x^2] - E[x]^2) over the same weights, built from two reference averages.
        for (size_t i = 0; i < img.size(); ++i) sq[i] = double(img[i]) * img[i];
        std::vector<double> a2 = mpad_average(sq, s.nx, s.ny, R, w);
        std::vector<float> sigma(img.size());
        gpu_2d_local_sigma_softR_mpad(sigma.data(), img.data(), s.nx, s.ny, R, w);
        // The difference of two close averages loses precision, hence the looser tolerance than
        // the average's 1e-4.
        for (size_t i = 0; i < img.size(); ++i)
            ASSERT_NEAR(sigma[i], std::sqrt(a2[i] - want[i] * want[i]), 2e-3) << i;
    }
}

TEST(LocalAverage, DeviceFormsAliasAndSubtract)
{
    const int nx = 12, ny = 6;
    const float R = 2.0f, w = 3.0f;
    std::vector<float> img = noise_image(nx, ny, 9);
    std::vector<float> want(img.size());
    // The host form is the reference; the device forms below must match it bit for bit.
    gpu_2d_bg_mpad(want.data(), img.data(), nx, ny, R, w);

    size_t bytes = sizeof(float) * img.size();
    float* d = nullptr;
    EXPECT_GPU_OK(cudaMalloc(&d, bytes));
    memcpy_H2D(d, img.data(), bytes);
    hcuda_2d_bg_mpad_inplace(d, nx, ny, R, w);
    std::vector<float> got(img.size());
    memcpy_D2H(got.data(), d, bytes);
    EXPECT_EQ(got, want);

    memcpy_H2D(d, img.data(), bytes);
    hcuda_2d_bg_reduce_mpad_inplace(d, nx, ny, R, w);
    memcpy_D2H(got.data(), d, bytes);
    // Subtracting the background must give exactly img - bg, with no extra rounding.
    for (size_t i = 0; i < img.size(); ++i) ASSERT_EQ(got[i], img[i] - want[i]);
    EXPECT_GPU_OK(cudaFree(d));
}

TEST(LocalAverage, ConstantImageGivesItsConstant)
{
    const int nx = 20, ny = 12;
    std::vector<float> img(nx * ny, 2.5f), ave(img.size()), sigma(img.size());
    gpu_2d_local_ave_softR_mpad(ave.data(), img.data(), nx, ny, 4.0f, 8.0f);
    gpu_2d_local_sigma_softR_mpad(sigma.data(), img.data(), nx, ny, 4.0f, 8.0f);
    for (size_t i = 0; i < img.size(); ++i) {
        ASSERT_NEAR(ave[i], 2.5f, 1e-5);
        // Rounding can make the variance slightly negative, and sqrt then yields NaN, so NaN is
        // accepted alongside near zero.
        ASSERT_TRUE(std::isnan(sigma[i]) || sigma[i] < 1e-2f) << sigma[i];
    }
}

TEST(LocalAverage, CircularMatchesTheDefinitionEvenAndOdd)
{
    const float R = 2.0f, w = 2.0f;
    // One even and one odd size exercise both centre conventions of circular_average.
    for (Size s : {Size{10, 6}, Size{9, 7}}) {
        SCOPED_TRACE(std::to_string(s.nx) + "x" + std::to_string(s.ny));
        std::vector<float> img = noise_image(s.nx, s.ny, 5);
        std::vector<double> want = circular_average(widen(img), s.nx, s.ny, R, w);
        size_t bytes = sizeof(float) * img.size();
        float* d = nullptr;
        EXPECT_GPU_OK(cudaMalloc(&d, bytes));
        memcpy_H2D(d, img.data(), bytes);
        // Input and output are the same device buffer, so the kernel must cope with aliasing.
        hcuda_2d_bg(d, d, s.nx, s.ny, R, w);
        std::vector<float> got(img.size());
        memcpy_D2H(got.data(), d, bytes);
        for (size_t i = 0; i < img.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4) << i;

        memcpy_H2D(d, img.data(), bytes);
        hcuda_2d_bg_reduce_inplace(d, s.nx, s.ny, R, w);
        memcpy_D2H(got.data(), d, bytes);
        for (size_t i = 0; i < img.size(); ++i) ASSERT_NEAR(got[i], img[i] - want[i], 1e-4) << i;
        EXPECT_GPU_OK(cudaFree(d));
    }
}

// ---------------------------------------------------------------------------
// Box windows.

void run_box(bool stdv, const std::vector<float>& img, std::vector<float>& out, int nx, int ny,
             int bx, int by)
{
    size_t bytes = sizeof(float) * img.size();
    float *din = nullptr, *dout = nullptr;
    EXPECT_GPU_OK(cudaMalloc(&din, bytes));
    EXPECT_GPU_OK(cudaMalloc(&dout, bytes));
    memcpy_H2D(din, img.data(), bytes);
    // Ceiling division: nx = 19 needs two 16-wide blocks, so the kernel must skip threads past the
    // image.
    dim3 grid((nx + 15) / 16, (ny + 15) / 16, 1);
    if (stdv)
        CV_LAUNCH(cuda_2d_std_by_box, grid, dim3(16, 16, 1), 0, din, dout, nx, ny, bx, by);
    else
        CV_LAUNCH(cuda_2d_convolution_by_box, grid, dim3(16, 16, 1), 0, din, dout, nx, ny, bx, by);
    // Kernel launches are asynchronous; this waits for completion and surfaces launch errors
    // before the copy back.
    EXPECT_GPU_OK(cudaDeviceSynchronize());
    out.resize(img.size());
    memcpy_D2H(out.data(), dout, bytes);
    EXPECT_GPU_OK(cudaFree(din));
    EXPECT_GPU_OK(cudaFree(dout));
}

TEST(BoxWindows, ClippedHalfOpenWindows)
{
    const int nx = 19, ny = 7;
    std::vector<float> img = noise_image(nx, ny, 13);
    for (Size b : {Size{5, 3}, Size{2, 2}, Size{4, 7}}) {
        SCOPED_TRACE(std::to_string(b.nx) + "x" + std::to_string(b.ny));
        std::vector<float> mean, sd;
        run_box(false, img, mean, nx, ny, b.nx, b.ny);
        run_box(true, img, sd, nx, ny, b.nx, b.ny);
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                // Half-open and clipped: an odd box of 5 covers [x - 2, x + 2), only 4 columns,
                // and at x = 0 just columns 0 and 1.
                int x0 = std::max(0, x - b.nx / 2), x1 = std::min(nx, x + b.nx / 2);
                int y0 = std::max(0, y - b.ny / 2), y1 = std::min(ny, y + b.ny / 2);
                double s = 0, q = 0;
                int count = (x1 - x0) * (y1 - y0);
                for (int v = y0; v < y1; ++v)
                    for (int u = x0; u < x1; ++u) s += img[v * nx + u];
                double m = s / count;
                for (int v = y0; v < y1; ++v)
                    for (int u = x0; u < x1; ++u) q += (img[v * nx + u] - m) * (img[v * nx + u] - m);
                ASSERT_NEAR(mean[y * nx + x], m, 1e-5) << x << "," << y;
                // The expected spread is sqrt of the summed squared deviations divided by count,
                // not the square root of their mean.
                ASSERT_NEAR(sd[y * nx + x], std::sqrt(q) / count, 1e-5) << x << "," << y;
            }
    }
    // Values 1, 1, 3, 3: root of the summed squared deviations over the count.
    std::vector<float> four = {1, 1, 3, 3}, sd;
    // A 4 x 4 box on a 2 x 2 image clips to all four pixels: mean 2, squared deviations sum to 4,
    // and sqrt(4) / 4 = 0.5.
    run_box(true, four, sd, 2, 2, 4, 4);
    EXPECT_EQ(sd[0], 0.5f);
}

}  // namespace
