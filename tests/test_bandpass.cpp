// Fourier band-pass filters: radial weights and strict edges, the mirror-
// padded Gaussian on square and rectangular images, the circular variants,
// the file tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "files/mrcfile.h"
#include "gpu/cuda_fft.h"
#include "gpu/cuda_general.h"
#include "gpu/img_filter_bandpass.h"
#include "gpu/process2d_raw_windows.h"
#include "test_support.h"

namespace {

std::vector<float> noise_image(int nx, int ny, unsigned seed)
{
    std::vector<float> v(static_cast<size_t>(nx) * ny);
    unsigned s = seed;
    for (float& f : v) {
        s = s * 1664525u + 1013904223u;
        f = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
    }
    return v;
}

// Device filter on a host image.
std::vector<float> filter_mpad(std::vector<float> img, int nx, int ny, float apix, float a,
                               float b)
{
    float* d = device_copy(img);
    hcuda_2d_bandpass_guas_mpad_inplace(d, nx, ny, apix, a, b);
    std::vector<float> out = host_copy(d, img.size());
    EXPECT_GPU_OK(cudaFree(d));
    return out;
}

// ---------------------------------------------------------------------------
// Weights on a spectrum of ones.

struct EdgeCase {
    int W, H;
    int sx, sy;  // integer scale of x and ky to the reference size
};

TEST(BandpassWeights, StrictEdgesAtPhysicalRadius)
{
    // apix 1, resolutions 4 and 16: rmin = N/16, rmax = N/4. For N = 16:
    // 1 <= r <= 4 survives; (4, 0) is kept and (4, 1) removed.
    const EdgeCase cases[] = {{16, 16, 1, 1}, {16, 8, 1, 2}, {8, 16, 2, 1}};
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H));
        int w = c.W / 2 + 1;
        std::vector<float2> ones(static_cast<size_t>(w) * c.H, make_float2(1.0f, 1.0f));
        for (bool swapped : {false, true}) {
            float2* F = device_copy(ones);
            CV_LAUNCH(cuda_c2d_bandpass_sharp, dim3((w + 15) / 16, (c.H + 15) / 16, 1),
                      dim3(16, 16, 1), 0, F, c.W, c.H, 1.0f, swapped ? 16.0f : 4.0f,
                      swapped ? 4.0f : 16.0f);
            EXPECT_GPU_OK(cudaDeviceSynchronize());
            std::vector<float2> got = host_copy(F, ones.size());
            EXPECT_GPU_OK(cudaFree(F));
            for (int y = 0; y < c.H; ++y)
                for (int x = 0; x < w; ++x) {
                    int ky = y < c.H / 2 ? y : y - c.H;
                    int r2 = (x * c.sx) * (x * c.sx) + (ky * c.sy) * (ky * c.sy);
                    float want = (r2 >= 1 && r2 <= 16) ? 1.0f : 0.0f;
                    ASSERT_EQ(got[y * w + x].x, want) << x << "," << y;
                    ASSERT_EQ(got[y * w + x].y, want) << x << "," << y;
                }
        }
    }
    // The named pair on the square spectrum.
    std::vector<float2> ones(9 * 16, make_float2(1.0f, 1.0f));
    float2* F = device_copy(ones);
    CV_LAUNCH(cuda_c2d_bandpass_sharp, dim3(1, 1, 1), dim3(16, 16, 1), 0, F, 16, 16, 1.0f, 4.0f,
              16.0f);
    EXPECT_GPU_OK(cudaDeviceSynchronize());
    std::vector<float2> got = host_copy(F, ones.size());
    EXPECT_GPU_OK(cudaFree(F));
    EXPECT_EQ(got[0 * 9 + 4].x, 1.0f);
    EXPECT_EQ(got[1 * 9 + 4].x, 0.0f);
}

// The highest positive row frequency k = H/2 (integer) of a W x H image, as
// a wave along y, through unpadded filters whose band reaches k + 1/2: it
// comes back whole (times W*H). On odd H its conjugate row H - k has ky = -k,
// and row k itself must read +k, not k - H (which lies outside the band).
TEST(BandpassUnpadded, HighestRowFrequencyOfOddAndEvenSizesPassesWhole)
{
    struct Filter {
        const char* name;
        std::function<void(float*, int, int, float)> run;  // device image, W, H, reach N/(k+1/2)
    };
    const Filter filters[] = {
        {"sharp band",
         [](float* d, int W, int H, float reach) {
             hcuda_2d_bandpass_sharp_inplace(d, W, H, 1.0f, reach, 1000.0f);
         }},
        {"sharp low-pass",
         [](float* d, int W, int H, float reach) { hcuda_2d_lowpass_sharp(d, d, W, H, 1.0f, reach); }},
    };
    for (auto [W, H] : {std::pair{8, 8}, std::pair{9, 9}, std::pair{7, 7}, std::pair{8, 9}}) {
        const int k = H / 2;
        const int N = std::max(W, H);
        std::vector<float> wave(static_cast<size_t>(W) * H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                wave[y * W + x] = static_cast<float>(std::cos(2.0 * M_PI * k * y / H));
        for (const Filter& f : filters) {
            SCOPED_TRACE(std::string(f.name) + " " + std::to_string(W) + "x" + std::to_string(H));
            float* d = device_copy(wave);
            f.run(d, W, H, static_cast<float>(N) / (static_cast<float>(k) + 0.5f));
            const std::vector<float> got = host_copy(d, wave.size());
            EXPECT_GPU_OK(cudaFree(d));
            const double scale = static_cast<double>(W) * H;
            for (size_t i = 0; i < wave.size(); ++i)
                ASSERT_NEAR(got[i], wave[i] * scale, 1e-4 * scale) << "pixel " << i;
        }
    }
}

// The weights on a 32 x 32 spectrum of ones against their formulas in double
// (apix 1, resolutions 4 and 16: rmin 2, rmax 8; roll-off width 3; the sharp
// low-pass and high-pass at resolution 4: rc 8, which elements hit exactly).
TEST(BandpassWeights, WeightsFollowTheirFormulas)
{
    const int N = 32, w = N / 2 + 1;
    const double rmin = 2.0, rmax = 8.0, width = 3.0, R = N / 2 + 1;
    struct Weight {
        const char* what;
        std::function<void(float2*)> launch;
        std::function<double(double)> formula;  // weight at radius r
    };
    const dim3 grid((w + 15) / 16, (N + 15) / 16, 1), block(16, 16, 1);
    const Weight weights[] = {
        {"cuda_c2d_bandpass_guas",
         [&](float2* F) { CV_LAUNCH(cuda_c2d_bandpass_guas, grid, block, 0, F, N, N, 1.0f, 16.0f, 4.0f); },
         [&](double r) {
             if (r < rmin || r > rmax) return 0.0;
             double s1 = rmax / 3, s2 = (R - rmin) / 3;
             return std::exp(-r * r / (2 * s1 * s1)) * std::exp(-(R - r) * (R - r) / (2 * s2 * s2));
         }},
        {"cuda_c2d_bandpass_softR",
         [&](float2* F) { CV_LAUNCH(cuda_c2d_bandpass_softR, grid, block, 0, F, N, N, 1.0f, 4.0f, 16.0f, 3.0f); },
         [&](double r) {
             if (r < rmin || r > rmax + width) return 0.0;
             if (r <= rmax) return 1.0;
             double sigma = width / 3;
             return std::exp(-(r - rmax) * (r - rmax) / (2 * sigma * sigma));
         }},
        {"cuda_c2d_lowpass_sharp",
         [&](float2* F) { CV_LAUNCH(cuda_c2d_lowpass_sharp, grid, block, 0, F, N, N, 1.0f, 4.0f); },
         [&](double r) { return r > rmax ? 0.0 : 1.0; }},
        {"cuda_c2d_highpass_sharp",
         [&](float2* F) { CV_LAUNCH(cuda_c2d_highpass_sharp, grid, block, 0, F, N, N, 1.0f, 4.0f); },
         [&](double r) { return r < rmax ? 0.0 : 1.0; }},
    };
    for (const Weight& k : weights) {
        SCOPED_TRACE(k.what);
        std::vector<float2> ones(static_cast<size_t>(w) * N, make_float2(1.0f, 1.0f));
        float2* F = device_copy(ones);
        k.launch(F);
        EXPECT_GPU_OK(cudaDeviceSynchronize());
        std::vector<float2> got = host_copy(F, ones.size());
        EXPECT_GPU_OK(cudaFree(F));
        int weighted = 0, kept = 0;  // elements strictly between 0 and 1, and at 1
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < w; ++x) {
                int ky = y < N / 2 ? y : y - N;
                double want = k.formula(std::sqrt(double(x * x + ky * ky)));
                ASSERT_NEAR(got[y * w + x].x, want, 1e-6) << "element (" << x << ", " << y << ")";
                ASSERT_EQ(got[y * w + x].y, got[y * w + x].x) << "element (" << x << ", " << y << ")";
                if (want > 1e-3 && want < 0.999) ++weighted;
                if (want == 1.0) ++kept;
            }
        EXPECT_GT(weighted + kept, 20);
    }
}

// ---------------------------------------------------------------------------
// Mirror-padded Gaussian band-pass.

// The square filter computed step by step: pad, transform, Gaussian weight
// with the integer radius of the N x N spectrum, inverse, crop.
std::vector<float> square_reference(const std::vector<float>& img, int n, float apix, float a,
                                    float b)
{
    int N = 2 * n, w = n + 1;
    float* in = device_copy(img);
    float* P = nullptr;
    float2* F = nullptr;
    EXPECT_GPU_OK(cudaMalloc(&P, sizeof(float) * N * N));
    EXPECT_GPU_OK(cudaMalloc(&F, sizeof(float2) * w * N));
    hcuda_2d_mirror_pad(P, in, n, n);
    hcuda_2d_fft_r2c(P, F, N, N);
    std::vector<float2> spec = host_copy(F, static_cast<size_t>(w) * N);
    float rmin = static_cast<float>(N) * apix / std::max(a, b);
    float rmax = static_cast<float>(N) * apix / std::min(a, b);
    float R = static_cast<float>(N / 2 + 1);
    float s1 = rmax / 3.0f, s2 = (R - rmin) / 3.0f;
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < w; ++x) {
            int ky = y < N / 2 ? y : y - N;
            float r = sqrtf(static_cast<float>(x * x + ky * ky));
            float2& e = spec[y * w + x];
            if (r < rmin || r > rmax) {
                e = make_float2(0.0f, 0.0f);
            } else {
                float wt = expf(-(r * r) / (2.0f * s1 * s1)) *
                           expf(-((R - r) * (R - r)) / (2.0f * s2 * s2));
                e = make_float2(e.x * wt, e.y * wt);
            }
        }
    memcpy_H2D(F, spec.data(), sizeof(float2) * spec.size());
    hcuda_2d_fft_c2r(F, P, N, N);
    hcuda_2d_mirror_pad_inv(in, P, n, n);
    std::vector<float> out = host_copy(in, img.size());
    EXPECT_GPU_OK(cudaFree(in));
    EXPECT_GPU_OK(cudaFree(P));
    EXPECT_GPU_OK(cudaFree(F));
    return out;
}

TEST(BandpassMirrorPadded, SquareEqualsTheStepByStepFilter)
{
    const int n = 48;
    std::vector<float> img = noise_image(n, n, 7);
    std::vector<float> got = filter_mpad(img, n, n, 5.36f, 40.0f, 1000.0f);
    std::vector<float> want = square_reference(img, n, 5.36f, 40.0f, 1000.0f);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
}

TEST(BandpassMirrorPadded, SwappedResolutionsGiveIdenticalBits)
{
    std::vector<float> img = noise_image(40, 24, 3);
    EXPECT_EQ(filter_mpad(img, 40, 24, 2.0f, 8.0f, 60.0f), filter_mpad(img, 40, 24, 2.0f, 60.0f, 8.0f));
    std::vector<float> host_out(img.size());
    gpu_2d_bandpass_guas_mpad(host_out.data(), img.data(), 40, 24, 2.0f, 8.0f, 60.0f);
    EXPECT_EQ(host_out, filter_mpad(img, 40, 24, 2.0f, 8.0f, 60.0f));
}

// Direct evaluation in double: DFT of the mirror-padded image, Gaussian
// weight at each frequency's physical radius, inverse DFT, no normalisation.
std::vector<double> rectangle_reference(const std::vector<float>& img, int nx, int ny,
                                        double apix, double lo, double hi)
{
    int W = 2 * nx, H = 2 * ny, N = std::max(W, H);
    using cd = std::complex<double>;
    std::vector<cd> P(static_cast<size_t>(W) * H);
    for (int Y = 0; Y < H; ++Y)
        for (int X = 0; X < W; ++X) {
            int x = X < nx ? X : W - 1 - X, y = Y < ny ? Y : H - 1 - Y;
            P[Y * W + X] = img[y * nx + x];
        }
    auto dft_rows = [&](std::vector<cd>& a, int sign) {
        std::vector<cd> row(W);
        for (int y = 0; y < H; ++y) {
            for (int k = 0; k < W; ++k) {
                cd s = 0;
                for (int x = 0; x < W; ++x)
                    s += a[y * W + x] * std::polar(1.0, sign * 2 * M_PI * k * x / W);
                row[k] = s;
            }
            for (int k = 0; k < W; ++k) a[y * W + k] = row[k];
        }
    };
    auto dft_cols = [&](std::vector<cd>& a, int sign) {
        std::vector<cd> col(H);
        for (int x = 0; x < W; ++x) {
            for (int k = 0; k < H; ++k) {
                cd s = 0;
                for (int y = 0; y < H; ++y)
                    s += a[y * W + x] * std::polar(1.0, sign * 2 * M_PI * k * y / H);
                col[k] = s;
            }
            for (int k = 0; k < H; ++k) a[k * W + x] = col[k];
        }
    };
    dft_rows(P, -1);
    dft_cols(P, -1);
    double rmin = N * apix / hi, rmax = N * apix / lo, R = N / 2 + 1;
    double s1 = rmax / 3, s2 = (R - rmin) / 3;
    for (int ky = 0; ky < H; ++ky)
        for (int kx = 0; kx < W; ++kx) {
            double fx = (kx <= W / 2 ? kx : W - kx) * double(N) / W;
            double fy = (ky < H / 2 ? ky : H - ky) * double(N) / H;
            double r = std::sqrt(fx * fx + fy * fy);
            double wt = (r < rmin || r > rmax)
                            ? 0.0
                            : std::exp(-r * r / (2 * s1 * s1)) *
                                  std::exp(-(R - r) * (R - r) / (2 * s2 * s2));
            P[ky * W + kx] *= wt;
        }
    dft_rows(P, 1);
    dft_cols(P, 1);
    std::vector<double> out(static_cast<size_t>(nx) * ny);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) out[y * nx + x] = P[y * W + x].real();
    return out;
}

TEST(BandpassMirrorPadded, RectanglesFilterEveryRowAtPhysicalFrequencies)
{
    // 40 x 24 and its transpose; apix 1, resolutions 3 and 30.
    const int nx = 40, ny = 24;
    std::vector<float> img = noise_image(nx, ny, 11);
    std::vector<float> transposed(img.size());
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) transposed[x * ny + y] = img[y * nx + x];

    std::vector<float> wide = filter_mpad(img, nx, ny, 1.0f, 3.0f, 30.0f);
    std::vector<float> tall = filter_mpad(transposed, ny, nx, 1.0f, 3.0f, 30.0f);
    std::vector<double> want = rectangle_reference(img, nx, ny, 1.0, 3.0, 30.0);

    double peak = 0;
    for (double v : want) peak = std::max(peak, std::fabs(v));
    ASSERT_GT(peak, 1.0);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            ASSERT_NEAR(wide[y * nx + x], want[y * nx + x], 1e-4 * peak) << x << "," << y;
            ASSERT_NEAR(tall[x * ny + y], want[y * nx + x], 1e-4 * peak) << x << "," << y;
        }
}

TEST(BandpassMirrorPadded, BrightLeftEdgeDoesNotReachTheRightEdge)
{
    const int n = 64;
    std::vector<float> img(n * n, 0.0f);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < 3; ++x) img[y * n + x] = 10.0f;
    // Largest response within the first or the last four columns.
    auto edge_peak = [&](const std::vector<float>& v, bool right) {
        double m = 0;
        for (int y = 0; y < n; ++y)
            for (int k = 0; k < 4; ++k) m = std::max(m, std::fabs(double(v[y * n + (right ? n - 1 - k : k)])));
        return m;
    };
    std::vector<float> padded = filter_mpad(img, n, n, 1.0f, 4.0f, 40.0f);
    std::vector<float> circular = img;
    gpu_2d_bandpass_guas_inplace(circular.data(), n, n, 1.0f, 4.0f, 40.0f);

    // Padded: the right edge only carries the far ringing of the filter
    // (a few per cent); circular: the edge response wraps around.
    ASSERT_GT(edge_peak(padded, false), 1000.0);
    EXPECT_LT(edge_peak(padded, true), 0.06 * edge_peak(padded, false));
    EXPECT_GT(edge_peak(circular, true), 0.2 * edge_peak(circular, false));
}

// ---------------------------------------------------------------------------
// All filters.

struct FilterCase {
    const char* name;
    std::function<void(float*, int, int)> run;  // host image in place
    int scale_factor;                           // transform size / image size
};

TEST(BandpassAll, ConstantImageGivesZeroAndLowPassKeepsTheMean)
{
    const float apix = 1.5f;
    std::vector<FilterCase> cases = {
        {"guas mpad", [&](float* d, int nx, int ny) { gpu_2d_bandpass_guas_mpad_inplace(d, nx, ny, apix, 6.0f, 50.0f); }, 4},
        {"guas", [&](float* d, int nx, int ny) { gpu_2d_bandpass_guas_inplace(d, nx, ny, apix, 6.0f, 50.0f); }, 1},
        {"sharp", [&](float* d, int nx, int ny) { gpu_2d_bandpass_sharp_inplace(d, nx, ny, apix, 6.0f, 50.0f); }, 1},
        {"softR", [&](float* d, int nx, int ny) { gpu_2d_bandpass_softR_inplace(d, nx, ny, apix, 6.0f, 50.0f, 3.0f); }, 1},
        {"highpass", [&](float* d, int nx, int ny) {
             float* dd = device_copy(std::vector<float>(d, d + nx * ny));
             hcuda_c2d_highpass_sharp(dd, dd, nx, ny, apix, 50.0f);
             memcpy_D2H(d, dd, sizeof(float) * nx * ny);
             EXPECT_GPU_OK(cudaFree(dd));
         }, 1},
    };
    for (auto [nx, ny] : {std::pair{32, 32}, std::pair{24, 40}, std::pair{40, 24}}) {
        for (const FilterCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(nx) + "x" + std::to_string(ny));
            std::vector<float> img(nx * ny, 5.0f);
            c.run(img.data(), nx, ny);
            double scale = 5.0 * c.scale_factor * nx * ny;
            for (float v : img) ASSERT_LT(std::fabs(v), 1e-5 * scale);
        }
        std::vector<float> img(nx * ny, 5.0f);
        float* d = device_copy(img);
        hcuda_2d_lowpass_sharp(d, d, nx, ny, apix, 6.0f);
        std::vector<float> low = host_copy(d, img.size());
        EXPECT_GPU_OK(cudaFree(d));
        for (float v : low) ASSERT_NEAR(v, 5.0 * nx * ny, 1e-4 * 5.0 * nx * ny);
    }
}

TEST(BandpassAll, SoftEdgeBelowOneIsTheSharpBandPass)
{
    const int n = 32;
    std::vector<float> img = noise_image(n, n, 5);
    std::vector<float> sharp = img, soft_half = img, soft_one = img;
    gpu_2d_bandpass_sharp_inplace(sharp.data(), n, n, 1.0f, 4.0f, 20.0f);
    gpu_2d_bandpass_softR_inplace(soft_half.data(), n, n, 1.0f, 4.0f, 20.0f, 0.5f);
    gpu_2d_bandpass_softR_inplace(soft_one.data(), n, n, 1.0f, 4.0f, 20.0f, 1.0f);
    EXPECT_EQ(soft_half, sharp);
    EXPECT_NE(soft_one, sharp);
}

// ---------------------------------------------------------------------------
// File tool.

void write_short_mrc(const std::string& name, int nx, int ny, const std::vector<int16_t>& px)
{
    MRC_HEAD* head = mrc_new_head();
    mrc_set_head_xyz_mode(head, nx, ny, 1, MRC_MODE_SHORT);
    FILE* fp = fopen(name.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    mrc_write_head(fp, head);
    fwrite(px.data(), sizeof(int16_t), px.size(), fp);
    fclose(fp);
    mrc_delete_head(head);
}

// Each mode of the tool filters a short (mode 1) file as its host form does
// and writes a float file; an unknown mode copies the pixels.
TEST(BandpassFileTool, EveryModeWritesItsFilterAsAFloatFile)
{
    const int n = 16;
    std::vector<int16_t> px(n * n);
    for (int i = 0; i < n * n; ++i) px[i] = static_cast<int16_t>((i * 37) % 101 - 50);
    std::string in = scratch_path("in.mrc");
    std::string out = scratch_path("out.mrc");
    write_short_mrc(in, n, n, px);

    struct Mode {
        int mode;
        const char* what;
        std::function<void(float*)> filter;  // host form, in place
    };
    const Mode modes[] = {
        {1, "Gaussian", [&](float* d) { gpu_2d_bandpass_guas_inplace(d, n, n, 1.0f, 3.0f, 12.0f); }},
        {2, "soft edge 2.5", [&](float* d) { gpu_2d_bandpass_softR_inplace(d, n, n, 1.0f, 3.0f, 12.0f, 2.5f); }},
        {3, "sharp", [&](float* d) { gpu_2d_bandpass_sharp_inplace(d, n, n, 1.0f, 3.0f, 12.0f); }},
        {4, "mirror-padded Gaussian",
         [&](float* d) { gpu_2d_bandpass_guas_mpad_inplace(d, n, n, 1.0f, 3.0f, 12.0f); }},
        {5, "unknown: unchanged", [](float*) {}},
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(testing::Message() << "mode " << m.mode << " (" << m.what << ")");
        EXPECT_EQ(mrcf_2d_bandpass(in.c_str(), out.c_str(), 1.0f, 3.0f, 12.0f, 2.5f, m.mode), 0);
        MRC_HEAD* head = get_mrcf_head(out.c_str());
        EXPECT_EQ(head->mode, MRC_MODE_FLOAT);
        EXPECT_EQ(head->nx, n);
        EXPECT_EQ(head->ny, n);
        mrc_delete_head(head);
        float* data = get_mrcf_data_all(out.c_str());
        std::vector<float> want(px.begin(), px.end());
        m.filter(want.data());
        EXPECT_ALL_SAME_BITS(std::vector<float>(data, data + n * n), want);
        free(data);
    }
    remove(in.c_str());
    remove(out.c_str());
}

TEST(BandpassFileToolDeathTest, RectangleIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string in = scratch_path("rect.mrc");
    std::string out = scratch_path("rect_out.mrc");
    write_short_mrc(in, 16, 8, std::vector<int16_t>(16 * 8, 1));
    EXPECT_EXIT(
        {
            dup2(2, 1);
            mrcf_2d_bandpass(in.c_str(), out.c_str(), 1.0f, 3.0f, 12.0f, 0.0f, 1);
        },
        ::testing::ExitedWithCode(1),
        "Error in function mrcf_2d_bandpass\\(\\), file img_filter_bandpass.cu on line [0-9]+: "
        "Can not do band-pass on rectangle data. Must be square.! Exit now!");
    remove(in.c_str());
    remove(out.c_str());
}

}  // namespace
