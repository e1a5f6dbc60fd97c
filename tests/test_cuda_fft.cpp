// FFT layer: half-spectrum layout and scaling against a direct DFT, round
// trips, the correlation product, divisions and the quadrant swaps.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/cuda_fft.h"
#include "platform/host_layer.h"
#include "test_support.h"

namespace {

std::vector<float> test_image(int nx, int ny, int seed = 0)
{
    std::vector<float> f(static_cast<size_t>(nx) * ny);
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = static_cast<float>(((i + seed) * 37 + 11) % 23) - 7.5f + 0.25f * (i % 3);
    return f;
}

// F(kx, ky) = sum f(m, n) exp(-2 pi i (kx m / nx + ky n / ny)) in double.
std::complex<double> direct_dft(const std::vector<float>& f, int nx, int ny, int kx, int ky)
{
    std::complex<double> sum = 0.0;
    for (int n = 0; n < ny; ++n)
        for (int m = 0; m < nx; ++m) {
            double phase = -2.0 * M_PI * (static_cast<double>(kx) * m / nx +
                                          static_cast<double>(ky) * n / ny);
            sum += static_cast<double>(f[n * nx + m]) * std::polar(1.0, phase);
        }
    return sum;
}

// The map after a quadrant swap, computed from its definition.
std::vector<float> swapped(const std::vector<float>& in, int nx, int ny)
{
    std::vector<float> out(in.size());
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            out[((y + ny / 2) % ny) * nx + (x + nx / 2) % nx] = in[y * nx + x];
    return out;
}

}  // namespace

TEST(FftLayout, HalfSpectrumMatchesTheDirectTransform)
{
    struct Size {
        int nx, ny;
    } sizes[] = {{4, 4}, {5, 4}, {4, 5}, {5, 5}};
    for (Size s : sizes) {
        std::vector<float> f = test_image(s.nx, s.ny);
        int w = s.nx / 2 + 1;
        size_t half = static_cast<size_t>(w) * s.ny;
        float* d_in = device_copy(f);
        float2* d_out = device_copy(std::vector<float2>(half));
        hcuda_2d_fft_r2c(d_in, d_out, s.nx, s.ny);
        std::vector<float2> dev = host_copy(d_out, half);
        std::vector<float2> host(half);
        gpu_2d_fft_r2c(f.data(), host.data(), s.nx, s.ny);
        double root = std::sqrt(static_cast<double>(s.nx * s.ny));
        for (int y = 0; y < s.ny; ++y)
            for (int x = 0; x < w; ++x) {
                std::complex<double> ref = direct_dft(f, s.nx, s.ny, x, y);
                float2 a = dev[y * w + x], b = host[y * w + x];
                EXPECT_NEAR(a.x, ref.real(), 1e-3) << s.nx << "x" << s.ny << " (" << x << "," << y << ")";
                EXPECT_NEAR(a.y, ref.imag(), 1e-3) << s.nx << "x" << s.ny << " (" << x << "," << y << ")";
                EXPECT_NEAR(b.x, ref.real() / root, 1e-3);
                EXPECT_NEAR(b.y, ref.imag() / root, 1e-3);
            }
        cudaFree(d_in);
        cudaFree(d_out);
    }
}

TEST(FftLayout, ZeroFrequencyOfA4x4ImageIsThePixelSum)
{
    std::vector<float> f(16);
    for (int i = 0; i < 16; ++i) f[i] = static_cast<float>(i);
    float* d_in = device_copy(f);
    float2* d_out = device_copy(std::vector<float2>(12));
    hcuda_2d_fft_r2c(d_in, d_out, 4, 4);
    float2 dc = host_copy(d_out, 12)[0];
    EXPECT_EQ(dc.x, 120.0f);
    EXPECT_EQ(dc.y, 0.0f);
    cudaFree(d_in);
    cudaFree(d_out);
}

// Device forms scale forward then inverse by nx * ny, host forms by 1.
TEST(FftLayout, RoundTripsScaleAsDocumented)
{
    struct Size {
        int nx, ny;
    } sizes[] = {{4, 4}, {5, 4}, {6, 5}, {64, 48}};
    for (Size s : sizes) {
        std::vector<float> f = test_image(s.nx, s.ny, 3);
        size_t n = f.size(), half = static_cast<size_t>(s.nx / 2 + 1) * s.ny;
        float* d_img = device_copy(f);
        float2* d_spec = device_copy(std::vector<float2>(half));
        float* d_back = device_copy(std::vector<float>(n));
        hcuda_2d_fft_r2c(d_img, d_spec, s.nx, s.ny);
        hcuda_2d_fft_c2r(d_spec, d_back, s.nx, s.ny);
        std::vector<float> dev = host_copy(d_back, n);
        std::vector<float2> spec(half);
        std::vector<float> host(n);
        gpu_2d_fft_r2c(f.data(), spec.data(), s.nx, s.ny);
        gpu_2d_fft_c2r(spec.data(), host.data(), s.nx, s.ny);
        float scale = static_cast<float>(s.nx * s.ny);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(dev[i], f[i] * scale, 1e-4 * scale * 10) << s.nx << "x" << s.ny << " " << i;
            EXPECT_NEAR(host[i], f[i], 1e-4) << s.nx << "x" << s.ny << " " << i;
        }
        cudaFree(d_img);
        cudaFree(d_spec);
        cudaFree(d_back);
    }
}

TEST(FftLayout, StackFormsTransformEverySlice)
{
    // An odd pixel count puts every odd slice 4 bytes off the alignment
    // cuFFT requires of its input.
    struct Shape {
        int nx, ny, nz;
    } shapes[] = {{6, 5, 3}, {5, 3, 4}};
    for (auto sh : shapes) {
        const int nx = sh.nx, ny = sh.ny, nz = sh.nz;
        const size_t image = nx * ny, half = (nx / 2 + 1) * ny;
        std::vector<float> stack;
        for (int k = 0; k < nz; ++k) {
            std::vector<float> f = test_image(nx, ny, 5 * k + 1);
            stack.insert(stack.end(), f.begin(), f.end());
        }
        float* d_stack = device_copy(stack);
        float2* d_specs = device_copy(std::vector<float2>(half * nz));
        hcuda_2ds_fft_r2c(d_stack, d_specs, nx, ny, nz);
        std::vector<float2> dev = host_copy(d_specs, half * nz);
        std::vector<float2> host(half * nz);
        testing::internal::CaptureStdout();
        gpu_2ds_fft_r2c(stack.data(), host.data(), nx, ny, nz);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), ".");
        float root = std::sqrt(static_cast<float>(nx * ny));
        for (int k = 0; k < nz; ++k) {
            std::vector<float> slice(stack.begin() + k * image, stack.begin() + (k + 1) * image);
            std::vector<float2> one(half);
            gpu_2d_fft_r2c(slice.data(), one.data(), nx, ny);
            for (size_t i = 0; i < half; ++i) {
                std::complex<double> ref =
                    direct_dft(slice, nx, ny, i % (nx / 2 + 1), i / (nx / 2 + 1));
                EXPECT_NEAR(dev[k * half + i].x, ref.real(), 1e-3)
                    << nx << "x" << ny << " slice " << k << " " << i;
                EXPECT_NEAR(dev[k * half + i].y, ref.imag(), 1e-3)
                    << nx << "x" << ny << " slice " << k << " " << i;
                EXPECT_NEAR(host[k * half + i].x, ref.real() / root, 1e-4);
                EXPECT_NEAR(host[k * half + i].y, one[i].y, 1e-5);
            }
        }
        cudaFree(d_stack);
        cudaFree(d_specs);
    }
}

TEST(FftLayout, SignedRowFrequency)
{
    struct Case {
        int ny;
        std::vector<int> expected;
    } cases[] = {{4, {0, 1, -2, -1}}, {5, {0, 1, 2, -2, -1}}, {1, {0}}, {3, {0, 1, -1}}};
    for (const Case& c : cases)
        for (int y = 0; y < c.ny; ++y)
            EXPECT_EQ(fft_signed_row_frequency(y, c.ny), c.expected[y]) << "ny=" << c.ny << " y=" << y;
}

// Real (ar br + ai bi) / s, imaginary (ai br - ar bi) / s: plain products,
// one rounding each (no fused multiply-add), and a true division by s.
TEST(SpectralProducts, ConjugateProductRoundsEachStepAndDividesTruly)
{
    const float k = 1.0f + 1.0f / 4096.0f;  // k * k - 1 is 2^-11 unless fused
    std::vector<float2> a = {{k, 1.0f}, {13.0f, 0.0f}, {3.0f, 4.0f}, {1.3f, -2.0f}};
    std::vector<float2> b = {{k, -1.0f}, {1.0f, 0.0f}, {3.0f, 4.0f}, {0.7f, 11.0f}};
    const float s = 7.0f;
    float2* da = device_copy(a);
    float2* db = device_copy(b);
    float2* dout = device_copy(std::vector<float2>(4));
    hcuda_cx2d_multconj_norm(da, db, dout, 2, 2, s);
    std::vector<float2> out = host_copy(dout, 4);
    hcuda_cx2d_multconj_norm_inplace(da, db, 2, 2, s);
    std::vector<float2> in_place = host_copy(da, 4);
    std::vector<float2> want(4);
    for (int i = 0; i < 4; ++i) {
        float re = a[i].x * b[i].x, im = a[i].y * b[i].x;
        re = (re + a[i].y * b[i].y) / s;
        im = (im - a[i].x * b[i].y) / s;
        want[i] = make_float2(re, im);
    }
    EXPECT_ALL_SAME_BITS(out, want) << "hcuda_cx2d_multconj_norm";
    EXPECT_ALL_SAME_BITS(in_place, want) << "hcuda_cx2d_multconj_norm_inplace";
    EXPECT_EQ(out[0].x, (1.0f / 2048.0f) / 7.0f);
    EXPECT_EQ(out[1].x, 1.8571428f) << "13 / 7, not 13 * (1 / 7)";
    cudaFree(da);
    cudaFree(db);
    cudaFree(dout);
}

// A spectrum times its own conjugate, in place: both parts of a[i] are read
// before either is written, so the imaginary part stays exactly 0.
TEST(SpectralProducts, SelfProductInPlaceIsRealAndExact)
{
    std::vector<float2> a = {{3.0f, 4.0f}, {-1.5f, 2.0f}, {0.0f, -2.0f}};
    float2* da = device_copy(a);
    float2* dout = device_copy(std::vector<float2>(3));
    hcuda_cx2d_multconj_norm(da, da, dout, 3, 1, 5.0f);
    hcuda_cx2d_multconj_norm_inplace(da, da, 3, 1, 5.0f);
    std::vector<float2> out = host_copy(dout, 3), in_place = host_copy(da, 3);
    const float expected[] = {5.0f, 1.25f, 0.8f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].x, expected[i]);
        EXPECT_EQ(out[i].y, 0.0f);
        EXPECT_EQ(in_place[i].x, expected[i]);
        EXPECT_EQ(in_place[i].y, 0.0f);
    }
    cudaFree(da);
    cudaFree(dout);
}

TEST(SpectralProducts, DivisionsAndFlattenedCentreSwap)
{
    std::vector<float2> c = {{13.0f, 1.3f}, {7.0f, -14.0f}, {0.0f, 1.0f},
                             {2.0f, 3.0f},  {4.0f, 5.0f},   {6.0f, 8.0f}};
    float2* dc = device_copy(c);
    float2* dout = device_copy(std::vector<float2>(6));
    CV_LAUNCH(cuda_complex2d_norm, dim3(1, 1), dim3(16, 16), 0, dc, dout, 3, 2, 7.0f);
    cudaDeviceSynchronize();
    std::vector<float2> divided = host_copy(dout, 6);
    hcuda_complex2d_norm_inplace(dc, 3, 2, 7.0f);
    std::vector<float2> in_place = host_copy(dc, 6);
    std::vector<float2> quotients;
    for (float2 v : c) quotients.push_back(make_float2(v.x / 7.0f, v.y / 7.0f));
    EXPECT_ALL_SAME_BITS(divided, quotients) << "cuda_complex2d_norm";
    EXPECT_ALL_SAME_BITS(in_place, quotients) << "hcuda_complex2d_norm_inplace";
    float* dr = device_copy(std::vector<float>{13.0f, 1.3f, 5.0f});
    hcuda_float2d_norm_inplace(dr, 3, 1, 3.0f);
    EXPECT_ALL_SAME_BITS(host_copy(dr, 3), (std::vector<float>{13.0f / 3.0f, 1.3f / 3.0f, 5.0f / 3.0f}))
        << "hcuda_float2d_norm_inplace";

    cudaMemcpy(dc, c.data(), 6 * sizeof(float2), cudaMemcpyHostToDevice);
    CV_LAUNCH(cuda_complex2d_center_swap, dim3(1, 1), dim3(16, 16), 0, dc, dout, 3, 2);
    cudaDeviceSynchronize();
    std::vector<float2> centred = host_copy(dout, 6);
    CV_LAUNCH(cuda_complex2d_center_swap_norm, dim3(1, 1), dim3(16, 16), 0, dc, dout, 3, 2, 2.0f);
    cudaDeviceSynchronize();
    std::vector<float2> centred_norm = host_copy(dout, 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(centred[(i + 3) % 6].x, c[i].x);
        EXPECT_EQ(centred[(i + 3) % 6].y, c[i].y);
        EXPECT_EQ(centred_norm[(i + 3) % 6].x, c[i].x / 2.0f);
    }
    cudaFree(dc);
    cudaFree(dout);
    cudaFree(dr);
}

TEST(QuadrantSwap, DocumentedMovesForEvenAndOddSizes)
{
    struct Move {
        int nx, ny, from_x, from_y, to_x, to_y;
    } moves[] = {{4, 2, 0, 0, 2, 1}, {4, 2, 3, 1, 1, 0}, {5, 3, 0, 0, 2, 1},
                 {5, 3, 4, 2, 1, 0}, {5, 3, 2, 1, 4, 2}};
    for (Move mv : moves) {
        std::vector<float> in(mv.nx * mv.ny);
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
        float* d_in = device_copy(in);
        float* d_out = device_copy(std::vector<float>(in.size(), -1.0f));
        hcuda_2d_swap_ccf(d_in, d_out, mv.nx, mv.ny);
        hcuda_2d_swap_ccf_inplace(d_in, mv.nx, mv.ny);
        float value = in[mv.from_y * mv.nx + mv.from_x];
        EXPECT_EQ(host_copy(d_out, in.size())[mv.to_y * mv.nx + mv.to_x], value);
        EXPECT_EQ(host_copy(d_in, in.size())[mv.to_y * mv.nx + mv.to_x], value);
        cudaFree(d_in);
        cudaFree(d_out);
    }
}

// The in-place forms equal the out-of-place swap for every parity of nx and
// ny, including the odd widths a shrunk micrograph reaches; the norm form
// divides every element exactly once.
TEST(QuadrantSwap, InPlaceEqualsOutOfPlaceForEveryParity)
{
    hostlayer::set_worker_count(4);
    struct Size {
        int nx, ny;
    } sizes[] = {{6, 4}, {5, 4}, {6, 3}, {5, 3}, {1, 1}, {7, 1}, {1, 6}, {2, 1}, {1919, 6}, {48, 33}};
    for (Size s : sizes) {
        std::vector<float> in = test_image(s.nx, s.ny, 1);
        for (size_t i = 0; i < in.size(); ++i) in[i] += 0.001f * static_cast<float>(i);
        std::vector<float> expected = swapped(in, s.nx, s.ny);
        float* d_in = device_copy(in);
        float* d_out = device_copy(std::vector<float>(in.size(), 0.0f));
        hcuda_2d_swap_ccf(d_in, d_out, s.nx, s.ny);
        EXPECT_EQ(host_copy(d_out, in.size()), expected) << "out of place " << s.nx << "x" << s.ny;

        float* d_a = device_copy(in);
        hcuda_2d_swap_ccf_inplace(d_a, s.nx, s.ny);
        EXPECT_EQ(host_copy(d_a, in.size()), expected) << "in place " << s.nx << "x" << s.ny;

        float* d_b = device_copy(in);
        hcuda_2d_swap_norm_ccf_inplace(d_b, s.nx, s.ny, 7.0f);
        std::vector<float> divided = expected;
        for (float& v : divided) v /= 7.0f;
        EXPECT_ALL_SAME_BITS(host_copy(d_b, in.size()), divided)
            << "hcuda_2d_swap_norm_ccf_inplace " << s.nx << "x" << s.ny;
        cudaFree(d_in);
        cudaFree(d_out);
        cudaFree(d_a);
        cudaFree(d_b);
    }
}

TEST(QuadrantSwap, EmptyMapsChangeNothing)
{
    float* d = device_copy(std::vector<float>{1.0f, 2.0f});
    float* o = device_copy(std::vector<float>{3.0f, 4.0f});
    hcuda_2d_swap_ccf_inplace(d, 0, 2);
    hcuda_2d_swap_norm_ccf_inplace(d, 2, 0, 0.0f);
    hcuda_2d_swap_ccf(d, o, 0, 0);
    hcuda_float2d_norm_inplace(d, 0, 2, 0.0f);
    EXPECT_EQ(host_copy(d, 2), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(host_copy(o, 2), (std::vector<float>{3.0f, 4.0f}));
    cudaFree(d);
    cudaFree(o);
}
