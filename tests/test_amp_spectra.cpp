// Amplitude spectra: stack and tile sums against a direct DFT, the centre
// swap and the half/full layouts, and the background subtraction on both
// layouts against a host box mean.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gpu/cuda_fft_amp.h"
#include "test_support.h"

namespace {

using Map = std::vector<float>;

float* upload(const Map& h)
{
    float* d = nullptr;
    EXPECT_GPU_OK(cudaMalloc(&d, h.size() * sizeof(float)));
    EXPECT_GPU_OK(cudaMemcpy(d, h.data(), h.size() * sizeof(float), cudaMemcpyHostToDevice));
    return d;
}

float* device_map(size_t n)
{
    float* d = nullptr;
    EXPECT_GPU_OK(cudaMalloc(&d, n * sizeof(float)));
    return d;
}

Map download(const float* d, size_t n)
{
    Map h(n);
    EXPECT_GPU_OK(cudaMemcpy(h.data(), d, n * sizeof(float), cudaMemcpyDeviceToHost));
    return h;
}

Map random_stack(int nx, int ny, int nz, unsigned seed)
{
    srand(seed);
    Map m(static_cast<size_t>(nx) * ny * nz);
    for (float& v : m) v = static_cast<float>(rand() % 2001 - 1000) / 100.0f;
    return m;
}

// |F(kx, ky)| of slice k by a direct DFT in double, for every kx of 0..nx-1.
struct Amplitudes {
    int nx, ny;
    std::vector<double> a;
    double at(int kx, int ky) const
    {
        kx = ((kx % nx) + nx) % nx;
        ky = ((ky % ny) + ny) % ny;
        return a[ky * nx + kx];
    }
};

Amplitudes dft_amplitudes(const Map& stack, int nx, int ny, int k)
{
    Amplitudes r{nx, ny, std::vector<double>(static_cast<size_t>(nx) * ny)};
    const float* f = stack.data() + static_cast<size_t>(k) * nx * ny;
    for (int ky = 0; ky < ny; ++ky)
        for (int kx = 0; kx < nx; ++kx) {
            std::complex<double> s = 0;
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x)
                    s += static_cast<double>(f[y * nx + x]) *
                         std::polar(1.0, -2.0 * M_PI * (double(kx) * x / nx + double(ky) * y / ny));
            r.a[ky * nx + kx] = std::abs(s);
        }
    return r;
}

// Half-layout map, centre-swapped when asked, of per-slice values f(amplitudes).
template <typename F>
std::vector<double> half_map(const std::vector<Amplitudes>& amps, bool swap, F combine)
{
    const int nx = amps[0].nx, ny = amps[0].ny, w = nx / 2 + 1;
    const size_t n = static_cast<size_t>(w) * ny;
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) {
        const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
        double v = 0;
        for (size_t k = 0; k < amps.size(); ++k) v += combine(k, amps[k].at(x, y));
        out[swap ? (i + n / 2) % n : i] = v;
    }
    return out;
}

void expect_close(const Map& got, const std::vector<double>& want, double rel, const char* what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    double scale = 0;
    for (double v : want) scale = std::max(scale, std::fabs(v));
    int wrong = 0;
    for (size_t i = 0; i < got.size(); ++i)
        if (!(std::fabs(got[i] - want[i]) <=
              rel * std::max(1.0, std::fabs(want[i])) + 1e-6 * scale))
            if (wrong++ < 5)
                ADD_FAILURE() << what << " at " << i << ": " << got[i] << " vs " << want[i];
    EXPECT_EQ(wrong, 0) << what;
}

// Box mean with the window [x - b/2, x + b/2) clipped at every edge.
std::vector<double> box_mean(const std::vector<double>& m, int w, int h, int b)
{
    std::vector<double> out(m.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int x0 = std::max(0, x - b / 2), x1 = std::min(w, x + b / 2);
            const int y0 = std::max(0, y - b / 2), y1 = std::min(h, y + b / 2);
            double s = 0;
            for (int v = y0; v < y1; ++v)
                for (int u = x0; u < x1; ++u) s += m[v * w + u];
            out[y * w + x] = s / ((x1 - x0) * (y1 - y0));
        }
    return out;
}

// Half map -> full layout -> minus box mean -> half map, on the host.
std::vector<double> sub_bg_full(const std::vector<double>& half, int nx, int ny, int b)
{
    const int w = nx / 2 + 1, zero = nx / 2 - 1;
    std::vector<double> full(static_cast<size_t>(nx) * ny);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            full[y * nx + x] =
                x < zero ? half[((ny - y) % ny) * w + zero - x] : half[y * w + x - zero];
    std::vector<double> mean = box_mean(full, nx, ny, b);
    std::vector<double> out(half.size());
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < w; ++x)
            out[y * w + x] = full[y * nx + x + zero] - mean[y * nx + x + zero];
    return out;
}

std::vector<double> sub_bg_half(const std::vector<double>& half, int w, int h, int b)
{
    std::vector<double> mean = box_mean(half, w, h, b);
    std::vector<double> out(half.size());
    for (size_t i = 0; i < half.size(); ++i) out[i] = half[i] - mean[i];
    return out;
}

std::vector<double> apply(std::vector<double> v, double (*f)(double))
{
    for (double& x : v) x = f(x);
    return v;
}

}  // namespace

// Every stack operation against a direct DFT of a random 8 x 6 x 3 stack,
// which stays unchanged on the device.
TEST(AmpSpectra, StackSumsMatchDirectTransform)
{
    const int nx = 8, ny = 6, nz = 3, box = 5;
    const size_t n = static_cast<size_t>(nx / 2 + 1) * ny;
    const Map stack = random_stack(nx, ny, nz, 7);
    std::vector<Amplitudes> amps;
    for (int k = 0; k < nz; ++k) amps.push_back(dft_amplitudes(stack, nx, ny, k));
    float weights[nz] = {0.5f, 2.0f, -1.0f};

    const auto sum = half_map(amps, true, [](size_t, double a) { return a; });
    const auto wsum = half_map(amps, true, [&](size_t k, double a) { return weights[k] * a; });
    const auto log_sum = apply(sum, std::log);

    float* d_in = upload(stack);
    float* d_out = device_map(n);
    struct Case {
        const char* name;
        std::vector<double> want;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"ave", sum, [&] { hcuda_2ds_fft_r2c_amp_ave(d_in, d_out, nx, ny, nz); }},
        {"weighted_ave", wsum,
         [&] { hcuda_2ds_fft_r2c_amp_weighted_ave(d_in, d_out, nx, ny, nz, weights); }},
        {"ave_log", log_sum, [&] { hcuda_2ds_fft_r2c_amp_ave_log(d_in, d_out, nx, ny, nz); }},
        {"ave_sqrt", apply(sum, std::sqrt),
         [&] { hcuda_2ds_fft_r2c_amp_ave_sqrt(d_in, d_out, nx, ny, nz); }},
        {"ave_log_sub_bg", sub_bg_full(log_sum, nx, ny, box),
         [&] { hcuda_2ds_fft_r2c_amp_ave_log_sub_bg(d_in, d_out, nx, ny, nz, box); }},
    };
    for (const Case& c : cases) {
        c.run();
        expect_close(download(d_out, n), c.want, 2e-4, c.name);
    }
    // A weighted sum with a negative weight is negative in places, so its
    // log is tested with positive weights.
    float positive[nz] = {0.5f, 2.0f, 1.5f};
    const auto psum = half_map(amps, true, [&](size_t k, double a) { return positive[k] * a; });
    hcuda_2ds_fft_r2c_amp_weighted_ave_log(d_in, d_out, nx, ny, nz, positive);
    expect_close(download(d_out, n), apply(psum, std::log), 2e-4, "weighted_ave_log");
    hcuda_2ds_fft_r2c_amp_weighted_ave_log_sub_bg(d_in, d_out, nx, ny, nz, box, positive);
    const auto half_bg = sub_bg_half(apply(psum, std::log), nx / 2 + 1, ny, box);
    expect_close(download(d_out, n), half_bg, 2e-4, "weighted_ave_log_sub_bg");
    // The two background forms differ next to kx = 0, where only the full
    // layout sees the mirrored side.
    const auto full_bg = sub_bg_full(apply(psum, std::log), nx, ny, box);
    EXPECT_GT(std::fabs(full_bg[0] - half_bg[0]), 1e-3);

    EXPECT_EQ(download(d_in, stack.size()), stack);
    EXPECT_GPU_OK(cudaFree(d_in));
    EXPECT_GPU_OK(cudaFree(d_out));
}

TEST(AmpSpectra, LogmodKeepsEachSliceUnswapped)
{
    const int nx = 6, ny = 4, nz = 2;
    const size_t n = static_cast<size_t>(nx / 2 + 1) * ny;
    const Map stack = random_stack(nx, ny, nz, 11);
    float* d_in = upload(stack);
    float* d_out = device_map(n * nz);
    hcuda_2ds_fft_r2c_logmod(d_in, d_out, nx, ny, nz);
    const Map got = download(d_out, n * nz);
    for (int k = 0; k < nz; ++k) {
        std::vector<Amplitudes> one{dft_amplitudes(stack, nx, ny, k)};
        const auto want = half_map(one, false, [](size_t, double a) { return std::log(a); });
        expect_close(Map(got.begin() + k * n, got.begin() + (k + 1) * n), want, 2e-4, "logmod");
    }
    EXPECT_GPU_OK(cudaFree(d_in));
    EXPECT_GPU_OK(cudaFree(d_out));
}

// A constant 4 x 4 image: 16|c| at index (0 + 6) mod 12 = 6, zeros elsewhere;
// nz identical slices give nz times that.
TEST(AmpSpectra, ConstantImageCentreSwap)
{
    const float c = -2.5f;
    for (int nz : {1, 3}) {
        float* d_in = upload(Map(16 * nz, c));
        float* d_out = device_map(12);
        hcuda_2ds_fft_r2c_amp_ave(d_in, d_out, 4, 4, nz);
        const Map got = download(d_out, 12);
        for (int i = 0; i < 12; ++i)
            EXPECT_NEAR(got[i], i == 6 ? 16.0f * std::fabs(c) * nz : 0.0f, 1e-4) << i;
        EXPECT_GPU_OK(cudaFree(d_in));
        EXPECT_GPU_OK(cudaFree(d_out));
    }
}

// Full layout of a centre-swapped map: column x holds kx = x - (nx/2 - 1),
// row y holds ky = y - ny/2, the left part mirrored; back to half is exact.
// For odd nx the last column holds kx = nx/2 + 1, that is kx - nx. The half
// map is followed by a sentinel row, so a read past it shows.
TEST(AmpSpectra, HalfAndFullLayouts)
{
    const float sentinel = 1e30f;
    for (auto [nx, ny] : {std::pair{8, 6}, std::pair{5, 2}, std::pair{7, 6}}) {
        SCOPED_TRACE(std::to_string(nx) + "x" + std::to_string(ny));
        const int w = nx / 2 + 1;
        const Map image = random_stack(nx, ny, 1, 3);
        const Amplitudes a = dft_amplitudes(image, nx, ny, 0);
        float* d_in = upload(image);
        float* d_half = upload(Map(static_cast<size_t>(w) * (ny + 1), sentinel));
        float* d_full = device_map(nx * ny);
        float* d_back = device_map(w * ny);
        hcuda_2ds_fft_r2c_amp_ave(d_in, d_half, nx, ny, 1);
        const dim3 blocks(1, 1), threads(16, 16);
        CV_LAUNCH(cuda_2d_fft_amp_half2full, blocks, threads, 0, d_full, d_half, nx, ny);
        CV_LAUNCH(cuda_2d_fft_amp_full2half, blocks, threads, 0, d_back, d_full, nx, ny);
        EXPECT_GPU_OK(cudaDeviceSynchronize());
        std::vector<double> want(nx * ny);
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) want[y * nx + x] = a.at(x - (nx / 2 - 1), y - ny / 2);
        expect_close(download(d_full, nx * ny), want, 2e-4, "full layout");
        EXPECT_EQ(download(d_back, w * ny), download(d_half, w * ny));
        EXPECT_GPU_OK(cudaFree(d_in));
        EXPECT_GPU_OK(cudaFree(d_half));
        EXPECT_GPU_OK(cudaFree(d_full));
        EXPECT_GPU_OK(cudaFree(d_back));
    }
}

TEST(AmpSpectra, LogSubBgOnPlainImage)
{
    const int nx = 7, ny = 5, box = 4;
    float* d = upload(Map(nx * ny, 3.0f));
    hcuda_2d_log_sub_bg_inplace(d, nx, ny, box);
    for (float v : download(d, nx * ny)) EXPECT_NEAR(v, 0.0f, 1e-6);

    // A zero value: its log is -inf, so it becomes NaN and every pixel whose
    // window [x - 2, x + 2) holds it becomes +inf.
    Map m(nx * ny, 3.0f);
    m[2 * nx + 3] = 0.0f;
    EXPECT_GPU_OK(cudaMemcpy(d, m.data(), m.size() * sizeof(float), cudaMemcpyHostToDevice));
    hcuda_2d_log_sub_bg_inplace(d, nx, ny, box);
    const Map got = download(d, nx * ny);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const float v = got[y * nx + x];
            const bool sees = x - 2 <= 3 && 3 < x + 2 && y - 2 <= 2 && 2 < y + 2;
            if (x == 3 && y == 2)
                EXPECT_TRUE(std::isnan(v));
            else if (sees)
                EXPECT_TRUE(std::isinf(v) && v > 0) << x << "," << y;
            else
                EXPECT_NEAR(v, 0.0f, 1e-6) << x << "," << y;
        }
    EXPECT_GPU_OK(cudaFree(d));
}

// The tile sum equals the stack sum over the same tiles cut on the host in
// row-of-tiles order; a whole-image tile equals the one-slice stack; the log
// and background forms agree with their stack counterparts.
TEST(AmpSpectra, TileSums)
{
    const int NX = 16, NY = 12, tx = 8, ty = 4, step = 4, box = 3;
    const int cx = (NX - tx) / step + 1, cy = (NY - ty) / step + 1;
    ASSERT_EQ(cx, 3);
    ASSERT_EQ(cy, 3);
    const size_t n = static_cast<size_t>(tx / 2 + 1) * ty;
    const Map image = random_stack(NX, NY, 1, 5);
    Map tiles;
    for (int j = 0; j < cy; ++j)
        for (int i = 0; i < cx; ++i)
            for (int r = 0; r < ty; ++r)
                for (int c = 0; c < tx; ++c)
                    tiles.push_back(image[(j * step + r) * NX + i * step + c]);

    float* d_image = upload(image);
    float* d_tiles = upload(tiles);
    float* d_a = device_map(n);
    float* d_b = device_map(n);
    float* d_c = device_map(n);
    hcuda_2d_gridfft_r2c_amp_ave(d_image, d_a, NX, NY, tx, ty, step, box);
    hcuda_2ds_fft_r2c_amp_ave(d_tiles, d_b, tx, ty, cx * cy);
    EXPECT_EQ(download(d_a, n), download(d_b, n));

    hcuda_2d_gridfft_r2c_amp_ave_log_sub_bg(d_image, d_a, NX, NY, tx, ty, step, box);
    hcuda_2ds_fft_r2c_amp_ave_log_sub_bg(d_tiles, d_b, tx, ty, cx * cy, box);
    EXPECT_EQ(download(d_a, n), download(d_b, n));
    hcuda_2d_gridfft_r2c_amp_ave_log_sub_bg2(d_image, d_a, d_c, NX, NY, tx, ty, step, box);
    EXPECT_EQ(download(d_a, n), download(d_b, n));
    hcuda_2ds_fft_r2c_amp_ave_log(d_tiles, d_b, tx, ty, cx * cy);
    EXPECT_EQ(download(d_c, n), download(d_b, n));
    // The in-place form on the plain sum gives the same map again.
    hcuda_2ds_fft_r2c_amp_ave(d_tiles, d_b, tx, ty, cx * cy);
    hcuda_2d_half_fft_amp_log_sub_bg_inplace(d_b, tx, ty, box);
    EXPECT_EQ(download(d_a, n), download(d_b, n));

    // NX = tx and NY = ty: a single tile.
    const size_t whole = static_cast<size_t>(NX / 2 + 1) * NY;
    float* d_w1 = device_map(whole);
    float* d_w2 = device_map(whole);
    hcuda_2d_gridfft_r2c_amp_ave(d_image, d_w1, NX, NY, NX, NY, step, box);
    hcuda_2ds_fft_r2c_amp_ave(d_image, d_w2, NX, NY, 1);
    EXPECT_EQ(download(d_w1, whole), download(d_w2, whole));
    EXPECT_EQ(download(d_image, image.size()), image);

    for (void* p : {d_image, d_tiles, d_a, d_b, d_c, d_w1, d_w2}) EXPECT_GPU_OK(cudaFree(p));
}

// A tile wider or taller than the image takes no tile (and reads nothing
// beyond the image): the sum stays 0.
TEST(AmpSpectra, TileLargerThanImageGivesEmptySum)
{
    const int NX = 12, NY = 12, tx = 16, ty = 8;
    const size_t n = static_cast<size_t>(tx / 2 + 1) * ty;
    float* d_image = upload(random_stack(NX, NY, 1, 9));
    float* d_out = device_map(n);
    hcuda_2d_gridfft_r2c_amp_ave(d_image, d_out, NX, NY, tx, ty, 8, 0);
    for (float v : download(d_out, n)) EXPECT_EQ(v, 0.0f);
    EXPECT_GPU_OK(cudaFree(d_image));
    EXPECT_GPU_OK(cudaFree(d_out));
}
