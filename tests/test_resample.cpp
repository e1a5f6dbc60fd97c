// Rotation, scaling and block-mean shrinking.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "gpu/cuda_general.h"
#include "gpu/process2d_raw_resample.h"
#include "test_support.h"

namespace {

// Returns n values drawn uniformly from [-3, 5) by a generator seeded with `seed`, so a given seed
// yields the same image on every run and the values span both signs.
std::vector<float> random_image(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-3.0f, 5.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

// Copies `in` to the device, rotates it into a second allocation of the same size, copies that
// back and frees both. The device call takes input before output, the reverse of the host scaling
// calls below.
std::vector<float> rotate(const std::vector<float>& in, int nx, int ny, float angle)
{
    float* d_in = device_copy(in);
    float* d_out = nullptr;
    EXPECT_GPU_OK(cudaMalloc(&d_out, sizeof(float) * in.size()));
    hcuda_2d_rotate(d_in, d_out, nx, ny, angle);
    std::vector<float> out = host_copy(d_out, in.size());
    EXPECT_GPU_OK(cudaFree(d_in));
    EXPECT_GPU_OK(cudaFree(d_out));
    return out;
}

TEST(Bilinear, ValueAndZeroFractions)
{
    // With both fractions at 0.5 the result is the plain mean of the four values, (1 + 2 + 3 + 4)
    // / 4 = 2.5.
    EXPECT_FLOAT_EQ(hd_bilinear_iterpolation(1, 2, 3, 4, 0.5f, 0.5f), 2.5f);
    // Exact equality: zero fractions must give the first value bit for bit, not merely close to
    // it.
    EXPECT_EQ(hd_bilinear_iterpolation(7, 2, 3, 4, 0.0f, 0.0f), 7.0f);
    // A first fraction of 1 lands fully on the second value (2); a second fraction of 1 lands on
    // the third (3).
    EXPECT_FLOAT_EQ(hd_bilinear_iterpolation(1, 2, 3, 4, 1.0f, 0.0f), 2.0f);
    EXPECT_FLOAT_EQ(hd_bilinear_iterpolation(1, 2, 3, 4, 0.0f, 1.0f), 3.0f);
}

TEST(Rotate, ZeroDegreesIsIdentityIncludingLastRowAndColumn)
{
    // Even and odd sizes, both smaller and larger than one 16 x 16 block.
    // 16 x 4 and 8 x 8 fill their device allocation exactly (256 bytes), so a
    // read past the last pixel leaves the allocation.
    const int sizes[][2] = {{7, 6}, {6, 7}, {17, 33}, {16, 4}, {8, 8}};
    for (const auto& s : sizes) {
        int nx = s[0], ny = s[1];
        SCOPED_TRACE(testing::Message() << nx << " x " << ny);
        std::vector<float> in = random_image(nx * ny, 11);
        // Vector equality is exact, so rotating by 0 must reproduce every pixel, the last row and
        // column included.
        EXPECT_EQ(rotate(in, nx, ny, 0.0f), in);
    }
}

TEST(Rotate, PlusNinetyTurnsXAxisOntoYAxis)
{
    // The centre is (nx / 2, ny / 2) in integer division: 9 / 2 = 4 and 7 / 2 = 3.
    const int nx = 9, ny = 7;  // centre (4, 3)
    std::vector<float> in(nx * ny, 0.0f);
    in[3 * nx + 6] = 1.0f;  // (cx + 2, cy)
    std::vector<float> out = rotate(in, nx, ny, 90.0f);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            // Turning +90 degrees takes the offset (+2, 0) to (0, +2), so the lone 1 moves from
            // (6, 3) to (4, 5) and every other pixel stays 0.
            float expected = (x == 4 && y == 5) ? 1.0f : 0.0f;  // (cx, cy + 2)
            EXPECT_NEAR(out[y * nx + x], expected, 1e-5f) << "(" << x << ", " << y << ")";
        }
}

TEST(Rotate, FortyFiveDegreesZeroesCornersKeepsInnerDisc)
{
    const int n = 5;  // centre (2, 2)
    std::vector<float> out = rotate(std::vector<float>(n * n, 1.0f), n, n, 45.0f);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            SCOPED_TRACE(testing::Message() << "(" << x << ", " << y << ")");
            // d2 is the squared distance from the centre. The corners sit at sqrt(8), about 2.83,
            // so their sources leave the image and they read 0. Pixels within distance 2 keep
            // sources inside the image and read 1.
            int d2 = (x - 2) * (x - 2) + (y - 2) * (y - 2);
            bool corner = (x == 0 || x == n - 1) && (y == 0 || y == n - 1);
            if (corner) {
                EXPECT_EQ(out[y * n + x], 0.0f);
            }
            if (d2 <= 4) {  // the source stays inside
                EXPECT_NEAR(out[y * n + x], 1.0f, 1e-5f);
            }
            // Interpolating between 0 and 1 must never leave that range.
            EXPECT_GE(out[y * n + x], 0.0f);
            EXPECT_LE(out[y * n + x], 1.0f + 1e-6f);
        }
}

TEST(Scale, OutputSizeUsesSinglePrecisionProduct)
{
    // The size is the single-precision product, truncated: 7 * 0.3f is about 2.1, which gives 2.
    EXPECT_EQ(scaled_size(100, 0.5f), 50);
    EXPECT_EQ(scaled_size(7, 0.3f), 2);
    // 100 * 0.29f is 28.99999917 in double but rounds to 29 in single precision.
    EXPECT_EQ(scaled_size(100, 0.29f), 29);
}

TEST(Scale, HalfIsTheMeanOfTwoByTwoBlocks)
{
    const int n = 100, m = 50;
    std::vector<float> in = random_image(n * n, 3);
    // The output is filled with NaN, so any pixel the call leaves unwritten fails the comparison.
    std::vector<float> out(m * m, std::numeric_limits<float>::quiet_NaN());
    gpu_2d_scale(out.data(), in.data(), n, n, 0.5f);
    for (int y = 0; y < m; ++y)
        for (int x = 0; x < m; ++x) {
            // i is the top-left input pixel of the 2 x 2 block behind output (x, y).
            int i = 2 * y * n + 2 * x;
            float mean = (in[i] + in[i + 1] + in[i + n] + in[i + n + 1]) / 4.0f;
            ASSERT_NEAR(out[y * m + x], mean, 1e-5f) << "(" << x << ", " << y << ")";
        }
}

TEST(Scale, OneReproducesTheInput)
{
    const int nx = 13, ny = 10;
    std::vector<float> in = random_image(nx * ny, 5);
    std::vector<float> out(nx * ny);
    gpu_2d_scale(out.data(), in.data(), nx, ny, 1.0f);
    // A factor of 1 must copy the input exactly, not merely approximately.
    EXPECT_EQ(out, in);
}

TEST(Scale, TwoHasZeroBorderAndInterpolatedInterior)
{
    const int n = 100, m = 200;
    std::vector<float> in = random_image(n * n, 7);
    std::vector<float> out(m * m, std::numeric_limits<float>::quiet_NaN());
    gpu_2d_scale(out.data(), in.data(), n, n, 2.0f);
    for (int k = 0; k < m; ++k) {
        EXPECT_EQ(out[k], 0.0f);                  // first row
        EXPECT_EQ(out[(m - 1) * m + k], 0.0f);    // last row
        EXPECT_EQ(out[k * m], 0.0f);              // first column
        EXPECT_EQ(out[k * m + m - 1], 0.0f);      // last column
    }
    // Output (1, 1) samples the input at (0.25, 0.25).
    float expected = in[0] + 0.25f * (in[1] - in[0]) + 0.25f * (in[n] - in[0]) +
                     0.0625f * (in[0] + in[n + 1] - in[1] - in[n]);
    // This is bilinear interpolation with both fractions at 0.25; 0.0625 is their product.
    EXPECT_NEAR(out[m + 1], expected, 1e-5f);
    // The NaN fill makes this check that every output pixel was written with a finite value.
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

TEST(Scale, StackScalesSectionBySection)
{
    const int nx = 20, ny = 14, nz = 3;
    const float s = 0.7f;
    // 20 * 0.7f rounds to 14 in single precision and 14 * 0.7f to about 9.8, so the sections are
    // 14 x 9.
    const int NX = scaled_size(nx, s), NY = scaled_size(ny, s);
    std::vector<float> in = random_image(nx * ny * nz, 9);
    std::vector<float> stack(NX * NY * nz, std::numeric_limits<float>::quiet_NaN());
    gpu_2ds_scale(stack.data(), in.data(), nx, ny, nz, s);

    float* d_in = device_copy(in);
    float* d_out = nullptr;
    EXPECT_GPU_OK(cudaMalloc(&d_out, sizeof(float) * NX * NY * nz));
    // Unlike the device rotate and meanshrink calls, this one takes output before input, as the
    // host calls do.
    hcuda_2ds_scale(d_out, d_in, nx, ny, nz, s);
    std::vector<float> device_stack = host_copy(d_out, NX * NY * nz);
    EXPECT_GPU_OK(cudaFree(d_in));
    EXPECT_GPU_OK(cudaFree(d_out));

    for (int k = 0; k < nz; ++k) {
        SCOPED_TRACE(k);
        std::vector<float> one(NX * NY);
        gpu_2d_scale(one.data(), in.data() + k * nx * ny, nx, ny, s);
        std::vector<float> section(stack.begin() + k * NX * NY, stack.begin() + (k + 1) * NX * NY);
        std::vector<float> dsection(device_stack.begin() + k * NX * NY,
                                    device_stack.begin() + (k + 1) * NX * NY);
        // Both the host and the device stack must equal the single-section result exactly, section
        // by section.
        EXPECT_EQ(section, one);
        EXPECT_EQ(dsection, one);
    }
}

class ResampleDeathTest : public testing::Test {
protected:
    // The threadsafe style runs each death statement in a freshly executed copy of the test binary
    // instead of a plain fork.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ResampleDeathTest, BadScaleFactorsAreRefused)
{
    const float bad[] = {0.0f, -0.5f, std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(), 1e30f};
    std::vector<float> in(16, 1.0f), out(16);
    float* d_in = device_copy(in);
    for (float s : bad) {
        SCOPED_TRACE(s);
        // Zero, negative, NaN and infinite factors fail the finiteness-and-sign check. 1e30 passes
        // it, but 4 * 1e30 output pixels lie beyond int, so that case expects a different message.
        const char* why = std::isfinite(s) && s > 0.0f ? "beyond the int range"
                                                       : "scale factor must be a finite number above 0";
        // Each bad factor is tried on all four entry points: host and device, single image and
        // stack.
        EXPECT_FATAL_STDOUT(gpu_2d_scale(out.data(), in.data(), 4, 4, s), why);
        EXPECT_FATAL_STDOUT(gpu_2ds_scale(out.data(), in.data(), 4, 4, 1, s), why);
        EXPECT_FATAL_STDOUT(hcuda_2d_scale(d_in, d_in, 4, 4, s), why);
        EXPECT_FATAL_STDOUT(hcuda_2ds_scale(d_in, d_in, 4, 4, 1, s), why);
    }
    EXPECT_GPU_OK(cudaFree(d_in));
}

TEST_F(ResampleDeathTest, ShrinkFactorBelowOneIsRefused)
{
    std::vector<float> in(16, 1.0f), out(16);
    float* d_in = device_copy(in);
    // The message is matched as a pattern, with ".*" spanning the function's name.
    const char* why = "Error in function .*shrink factor must be at least 1";
    for (int s : {0, -2}) {
        SCOPED_TRACE(s);
        EXPECT_FATAL_STDOUT(cpu_2d_meanshrink(out.data(), in.data(), 4, 4, s), why);
        EXPECT_FATAL_STDOUT(cpu_2ds_meanshrink(out.data(), in.data(), 4, 4, 1, s), why);
        EXPECT_FATAL_STDOUT(cpu_2d_meanshrink_invert(out.data(), in.data(), 4, 4, s), why);
        EXPECT_FATAL_STDOUT(hcuda_2d_meanshrink(d_in, d_in, 4, 4, s), why);
    }
    EXPECT_GPU_OK(cudaFree(d_in));
}

TEST(Shrink, SevenByFiveByTwoHostAndDeviceIdentical)
{
    // Shrinking by 2 keeps 7 / 2 = 3 columns and 5 / 2 = 2 rows; column 6 and row 4 are dropped.
    const int nx = 7, ny = 5, s = 2, NX = 3, NY = 2;
    std::vector<float> in = random_image(nx * ny, 13);
    // The dropped column 6 and row 4 must not be read.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN in the dropped pixels would reach an output mean if read, and would break both the
    // host/device equality and the mean check.
    for (int y = 0; y < ny; ++y) in[y * nx + 6] = nan;
    for (int x = 0; x < nx; ++x) in[4 * nx + x] = nan;

    std::vector<float> host(NX * NY, nan);
    cpu_2d_meanshrink(host.data(), in.data(), nx, ny, s);

    float* d_in = device_copy(in);
    float* d_out = nullptr;
    EXPECT_GPU_OK(cudaMalloc(&d_out, sizeof(float) * NX * NY));
    // The device meanshrink takes input before output, unlike the host version above.
    hcuda_2d_meanshrink(d_in, d_out, nx, ny, s);
    std::vector<float> device = host_copy(d_out, NX * NY);
    EXPECT_GPU_OK(cudaFree(d_in));
    EXPECT_GPU_OK(cudaFree(d_out));

    // Host and device results must agree bit for bit, not just within tolerance.
    EXPECT_EQ(host, device);
    for (int Y = 0; Y < NY; ++Y)
        for (int X = 0; X < NX; ++X) {
            int i = 2 * Y * nx + 2 * X;
            float mean = (in[i] + in[i + 1] + in[i + nx] + in[i + nx + 1]) / 4.0f;
            EXPECT_NEAR(host[Y * NX + X], mean, 1e-6f);
        }
}

TEST(Shrink, FactorOneCopiesAndInvertNegates)
{
    const int nx = 6, ny = 5;
    std::vector<float> in = random_image(nx * ny, 17);
    std::vector<float> out(nx * ny);
    // Factor 1 must copy the input exactly.
    cpu_2d_meanshrink(out.data(), in.data(), nx, ny, 1);
    EXPECT_EQ(out, in);

    std::vector<float> ones(nx * ny, 1.0f), inv(3 * 2);
    // The inverting variant negates each block mean: 2 x 2 blocks of ones over 6 x 5 give 3 x 2
    // values of -1.
    cpu_2d_meanshrink_invert(inv.data(), ones.data(), nx, ny, 2);
    EXPECT_EQ(inv, std::vector<float>(6, -1.0f));
}

TEST(Shrink, StackShrinksEachSection)
{
    // 9 / 3 = 3 columns and 8 / 3 = 2 rows, so rows 6 and 7 of each section are dropped.
    const int nx = 9, ny = 8, nz = 3, s = 3, NX = 3, NY = 2;
    std::vector<float> in = random_image(nx * ny * nz, 19);
    std::vector<float> stack(NX * NY * nz);
    cpu_2ds_meanshrink(stack.data(), in.data(), nx, ny, nz, s);
    for (int k = 0; k < nz; ++k) {
        std::vector<float> one(NX * NY);
        cpu_2d_meanshrink(one.data(), in.data() + k * nx * ny, nx, ny, s);
        // Each section of the stack must equal shrinking that section alone, exactly.
        EXPECT_EQ(std::vector<float>(stack.begin() + k * NX * NY, stack.begin() + (k + 1) * NX * NY),
                  one)
            << "section " << k;
    }
}

}  // namespace
