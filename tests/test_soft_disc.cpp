// Soft and hard disc masks: values on small grids, device/host agreement.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gpu/cuda_general.h"
#include "gpu/img_filter_disc.h"
#include "test_support.h"

namespace {

// Both the host loop and the device form (through its host-pointer wrapper).
std::vector<float> host_mask(int nx, int ny, float R, float w)
{
    std::vector<float> m(static_cast<size_t>(nx) * ny, -1.0f);
    cpu_2d_generate_rmask_soft(m.data(), nx, ny, R, w);
    return m;
}

std::vector<float> device_mask(int nx, int ny, float R, float w)
{
    std::vector<float> m(static_cast<size_t>(nx) * ny, -1.0f);
    gpu_2d_generate_rmask_soft(m.data(), nx, ny, R, w);
    return m;
}

int32_t ulp_distance(float a, float b)
{
    int32_t ia, ib;
    std::memcpy(&ia, &a, 4);
    std::memcpy(&ib, &b, 4);
    if (ia < 0) ia = INT32_MIN - ia;
    if (ib < 0) ib = INT32_MIN - ib;
    return ia > ib ? ia - ib : ib - ia;
}

struct DiscCase {
    const char* name;
    int nx, ny;
    float R, w;
    std::vector<float> expected;  // row-major nx * ny
};

const float kEdge4 = std::exp(-4.5f * (std::sqrt(2.5f) - 1.0f) * (std::sqrt(2.5f) - 1.0f));
const float kD1 = std::exp(-4.5f / 4.0f);  // d = 1, R = 0, w = 2
const float kD2 = std::exp(-4.5f);         // d = R + w exactly: still the Gaussian
const float kDiag = std::exp(-2.25f);      // d = sqrt(2)

std::vector<DiscCase> disc_cases()
{
    return {
        // Centre (1.5, 1.5): middle four at d2 = 0.5, corners at d2 = 4.5 > (R + w)^2.
        {"even_4x4_R1_w1", 4, 4, 1.0f, 1.0f,
         {0, kEdge4, kEdge4, 0,
          kEdge4, 1, 1, kEdge4,
          kEdge4, 1, 1, kEdge4,
          0, kEdge4, kEdge4, 0}},
        // Centre on pixel (2, 2); d2 = 5 and 8 lie beyond R + w = 2.
        {"odd_5x5_R0_w2", 5, 5, 0.0f, 2.0f,
         {0, 0, kD2, 0, 0,
          0, kDiag, kD1, kDiag, 0,
          kD2, kD1, 1, kD1, kD2,
          0, kDiag, kD1, kDiag, 0,
          0, 0, kD2, 0, 0}},
        // w = 0 is a hard disc; d = R exactly (pixels at distance 2) is inside.
        {"hard_5x5_R2_w0", 5, 5, 2.0f, 0.0f,
         {0, 0, 1, 0, 0,
          0, 1, 1, 1, 0,
          1, 1, 1, 1, 1,
          0, 1, 1, 1, 0,
          0, 0, 1, 0, 0}},
    };
}

TEST(SoftDisc, TablesInBothForms)
{
    for (const DiscCase& c : disc_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<float> h = host_mask(c.nx, c.ny, c.R, c.w);
        std::vector<float> d = device_mask(c.nx, c.ny, c.R, c.w);
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_NEAR(h[i], c.expected[i], 2e-6f) << "host pixel " << i;
            EXPECT_NEAR(d[i], c.expected[i], 2e-6f) << "device pixel " << i;
        }
    }
}

TEST(SoftDisc, DeviceAndHostFormsAgreeOnOddNonSquareSize)
{
    // 37 x 23 covers partial 16 x 16 blocks in both directions; the edge is
    // wide enough that many pixels take the Gaussian branch.
    const int nx = 37, ny = 23;
    std::vector<float> h = host_mask(nx, ny, 5.3f, 6.1f);
    std::vector<float> d = device_mask(nx, ny, 5.3f, 6.1f);
    int gaussian = 0;
    for (size_t i = 0; i < h.size(); ++i) {
        ASSERT_TRUE(std::isfinite(d[i])) << "pixel " << i << " not written";
        EXPECT_GE(h[i], 0.0f);
        EXPECT_LE(h[i], 1.0f);
        EXPECT_LE(ulp_distance(h[i], d[i]), 4) << "pixel " << i << ": " << h[i] << " vs " << d[i];
        if (h[i] > 0.0f && h[i] < 1.0f) ++gaussian;
    }
    EXPECT_GT(gaussian, 100);
}

TEST(SoftDisc, HardDiscKernelMatchesZeroWidthSoftDisc)
{
    const int nx = 11, ny = 8;
    const float R = 3.2f;
    float* d_mask = nullptr;
    EXPECT_GPU_OK(cudaMalloc(&d_mask, sizeof(float) * nx * ny));
    CV_LAUNCH(cuda_2d_generate_rmask, dim3(1, 1), dim3(16, 16), 0, d_mask, nx, ny, R);
    EXPECT_GPU_OK(cudaDeviceSynchronize());
    std::vector<float> hard(nx * ny);
    memcpy_D2H(hard.data(), d_mask, sizeof(float) * nx * ny);
    EXPECT_GPU_OK(cudaFree(d_mask));
    EXPECT_EQ(hard, host_mask(nx, ny, R, 0.0f));
}

TEST(SoftDisc, EmptyMaskKernelsWriteNothing)
{
    const int nx = 5, ny = 4, n = nx * ny;
    std::vector<float> sentinel(n, 42.0f);
    float *a = nullptr, *b = nullptr;
    EXPECT_GPU_OK(cudaMalloc(&a, sizeof(float) * n));
    EXPECT_GPU_OK(cudaMalloc(&b, sizeof(float) * n));
    memcpy_H2D(a, sentinel.data(), sizeof(float) * n);
    memcpy_H2D(b, sentinel.data(), sizeof(float) * n);
    dim3 grid(1, 1), block(16, 16);
    CV_LAUNCH(cuda_2d_rmask, grid, block, 0, a, b, nx, ny, 1.0f);
    CV_LAUNCH(cuda_2d_rmask_inplace, grid, block, 0, a, nx, ny, 1.0f);
    CV_LAUNCH(cuda_2d_sub_rmask, grid, block, 0, a, b, nx, ny, 1.0f, 1.0f);
    CV_LAUNCH(cuda_2d_sub_rmask_inplace, grid, block, 0, a, nx, ny, 1.0f, 1.0f);
    EXPECT_GPU_OK(cudaDeviceSynchronize());
    std::vector<float> ha(n), hb(n);
    memcpy_D2H(ha.data(), a, sizeof(float) * n);
    memcpy_D2H(hb.data(), b, sizeof(float) * n);
    EXPECT_GPU_OK(cudaFree(a));
    EXPECT_GPU_OK(cudaFree(b));
    EXPECT_EQ(ha, sentinel);
    EXPECT_EQ(hb, sentinel);
}

}  // namespace
