// Pastes, cut-outs, tiling, mirror padding, flips, fills.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "files/mrcfile.h"
#include "gpu/cuda_fft_amp.h"
#include "gpu/cuda_general.h"
#include "gpu/process2d_raw_windows.h"
#include "test_support.h"

namespace {

std::vector<float> ramp(int n, float start = 1.0f)
{
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = start + i;
    return v;
}

// ---------------------------------------------------------------------------
// Mirror padding

TEST(MirrorPad, TwoByTwoToFourByFourAndBack)
{
    const float a = 1, b = 2, c = 3, d = 4;
    float* d_in = device_copy({a, b, c, d});
    float* d_pad = d_get_2d_mirror_pad(d_in, 2, 2);
    EXPECT_EQ(host_copy(d_pad, 16), (std::vector<float>{a, b, b, a,
                                                        c, d, d, c,
                                                        c, d, d, c,
                                                        a, b, b, a}));
    float* d_back = d_get_2d_mirror_pad_inv(d_pad, 2, 2);
    EXPECT_EQ(host_copy(d_back, 4), (std::vector<float>{a, b, c, d}));
    EXPECT_GPU_OK(cudaFree(d_in));
    EXPECT_GPU_OK(cudaFree(d_pad));
    EXPECT_GPU_OK(cudaFree(d_back));
}

TEST(MirrorPad, PadThenCropWritesEveryElementOnce)
{
    // 17 x 5 spans two blocks in x and part of one in y. One thread per input
    // pixel writes four elements, 4 * nx * ny writes in all: if every padded
    // element changes from NaN to its mirrored value, each was written once.
    const int nx = 17, ny = 5, pnx = 2 * nx, pny = 2 * ny;
    std::vector<float> in = ramp(nx * ny);
    float* d_in = device_copy(in);
    float* d_pad = device_copy(std::vector<float>(pnx * pny, kNaN));
    float* d_out = device_copy(std::vector<float>(nx * ny, kNaN));
    hcuda_2d_mirror_pad(d_pad, d_in, nx, ny);
    hcuda_2d_mirror_pad_inv(d_out, d_pad, nx, ny);
    std::vector<float> pad = host_copy(d_pad, pnx * pny);
    for (int Y = 0; Y < pny; ++Y)
        for (int X = 0; X < pnx; ++X) {
            int sx = X < nx ? X : pnx - 1 - X;
            int sy = Y < ny ? Y : pny - 1 - Y;
            ASSERT_EQ(pad[Y * pnx + X], in[sy * nx + sx]) << "(" << X << ", " << Y << ")";
        }
    EXPECT_EQ(host_copy(d_out, nx * ny), in);
    EXPECT_GPU_OK(cudaFree(d_in));
    EXPECT_GPU_OK(cudaFree(d_pad));
    EXPECT_GPU_OK(cudaFree(d_out));
}

// ---------------------------------------------------------------------------
// Pasting

TEST(Paste, CentredPasteTouchesOnlyItsWindow)
{
    struct Case {
        int NX, NY, ox, oy;
    };
    // (NX - 3)/2 truncates: 9 wide puts the window at column 3.
    const Case cases[] = {{8, 8, 2, 2}, {9, 8, 3, 2}, {3, 3, 0, 0}, {20, 17, 8, 7}};
    const int w = 3, h = 3;
    std::vector<float> small = ramp(w * h, 100.0f);
    float* d_small = device_copy(small);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.NX << " x " << c.NY);
        float* d_large = device_copy(std::vector<float>(c.NX * c.NY, -7.0f));
        EXPECT_EQ(hcuda_x2d_cp_small_to_large_center(d_large, d_small, c.NX, c.NY, w, h), 0);
        std::vector<float> large = host_copy(d_large, c.NX * c.NY);
        for (int y = 0; y < c.NY; ++y)
            for (int x = 0; x < c.NX; ++x) {
                int u = x - c.ox, v = y - c.oy;
                bool inside = u >= 0 && u < w && v >= 0 && v < h;
                EXPECT_EQ(large[y * c.NX + x], inside ? small[v * w + u] : -7.0f)
                    << "(" << x << ", " << y << ")";
            }
        EXPECT_GPU_OK(cudaFree(d_large));
    }
    EXPECT_GPU_OK(cudaFree(d_small));
}

TEST(Paste, CentredPasteRefusesSmallImageLargerThanFrame)
{
    struct Case {
        int NX, NY, w, h;
    };
    const Case cases[] = {{4, 8, 5, 5}, {8, 4, 5, 5}, {4, 4, 5, 3}, {4, 4, 3, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " into " << c.NX << " x "
                                        << c.NY);
        float* d_small = device_copy(ramp(c.w * c.h));
        float* d_large = device_copy(std::vector<float>(c.NX * c.NY, -7.0f));
        testing::internal::CaptureStdout();
        int rc = hcuda_x2d_cp_small_to_large_center(d_large, d_small, c.NX, c.NY, c.w, c.h);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, -1);
        EXPECT_NE(out.find("Warning in function hcuda_x2d_cp_small_to_large_center()"),
                  std::string::npos)
            << out;
        EXPECT_EQ(host_copy(d_large, c.NX * c.NY), std::vector<float>(c.NX * c.NY, -7.0f));
        EXPECT_GPU_OK(cudaFree(d_small));
        EXPECT_GPU_OK(cudaFree(d_large));
    }
}

TEST(Paste, OffsetPasteSkipsOutsidePixelsOnDeviceAndHost)
{
    const int NX = 6, NY = 5, w = 4, h = 4;
    std::vector<float> small = ramp(w * h, 100.0f);
    // At (-2, 0) only the window's columns 2 and 3 land, in large columns 0 and 1.
    {
        std::vector<float> large(NX * NY, -7.0f);
        cpu_x2d_cp_small_to_large(large.data(), small.data(), NX, NY, w, h, -2, 0);
        for (int y = 0; y < NY; ++y)
            for (int x = 0; x < NX; ++x) {
                float expected = (x < 2 && y < h) ? small[y * w + x + 2] : -7.0f;
                EXPECT_EQ(large[y * NX + x], expected) << "(" << x << ", " << y << ")";
            }
    }
    // Device and host forms agree wherever the window lands, also wholly outside.
    const int offsets[][2] = {{-2, 0}, {0, -3}, {3, 2}, {-4, -4}, {6, 0}, {1, 1}, {-1, 4}};
    float* d_small = device_copy(small);
    for (const auto& o : offsets) {
        SCOPED_TRACE(testing::Message() << "offset (" << o[0] << ", " << o[1] << ")");
        std::vector<float> host(NX * NY, -7.0f);
        cpu_x2d_cp_small_to_large(host.data(), small.data(), NX, NY, w, h, o[0], o[1]);
        float* d_large = device_copy(std::vector<float>(NX * NY, -7.0f));
        hcuda_x2d_cp_small_to_large(d_large, d_small, NX, NY, w, h, o[0], o[1]);
        EXPECT_EQ(host_copy(d_large, NX * NY), host);
        EXPECT_GPU_OK(cudaFree(d_large));
    }
    EXPECT_GPU_OK(cudaFree(d_small));
}

TEST(Paste, ManyWindowsAndCutOutsRoundTrip)
{
    const int NX = 7, NY = 6, w = 2, h = 3, n = 3;
    std::vector<float> smalls = ramp(w * h * n, 10.0f);
    const hint2 paste_at[n] = {{0, 0}, {4, 2}, {6, 4}};  // the last one is clipped
    std::vector<float> large(NX * NY, 0.0f);
    cpu_x2d_cp_smalls_to_large(large.data(), smalls.data(), NX, NY, w, h, n, paste_at);

    const int2 cut_at[n] = {make_int2(0, 0), make_int2(4, 2), make_int2(6, 4)};
    std::vector<float> back(w * h * n, kNaN);
    cpu_x2d_extract_smalls_from_large(back.data(), w, h, n, large.data(), NX, NY, cut_at);
    for (int i = 0; i < 2 * w * h; ++i) EXPECT_EQ(back[i], smalls[i]) << i;
    // Window 2 kept only its column 0, rows 0 and 1; the rest cuts out as 0.
    const float* s2 = smalls.data() + 2 * w * h;
    EXPECT_EQ(std::vector<float>(back.begin() + 2 * w * h, back.end()),
              (std::vector<float>{s2[0], 0, s2[2], 0, 0, 0}));
}

TEST(CutOut, OutsidePixelsAreZero)
{
    const int NX = 4, NY = 4;
    std::vector<float> large = ramp(NX * NY);
    std::vector<float> small(9, kNaN);
    cpu_x2d_extract_small_from_large(small.data(), 3, 3, large.data(), NX, NY, -1, -1);
    EXPECT_EQ(small, (std::vector<float>{0, 0, 0,
                                         0, large[0], large[1],
                                         0, large[4], large[5]}));
    cpu_x2d_extract_small_from_large(small.data(), 3, 3, large.data(), NX, NY, 3, 3);
    EXPECT_EQ(small, (std::vector<float>{large[15], 0, 0, 0, 0, 0, 0, 0, 0}));
}

// ---------------------------------------------------------------------------
// Tiling

std::vector<float> device_tiles(const std::vector<float>& image, int nx, int ny, int& box,
                                int step, int tiles)
{
    float* d_image = device_copy(image);
    float* d_stack = device_copy(std::vector<float>(static_cast<size_t>(tiles) * box * box, kNaN));
    EXPECT_EQ(hcuda_2d_read_ptcls_to_2ds_from_autogrids(d_image, nx, ny, d_stack, box, step), 0);
    std::vector<float> stack = host_copy(d_stack, static_cast<size_t>(tiles) * box * box);
    EXPECT_GPU_OK(cudaFree(d_image));
    EXPECT_GPU_OK(cudaFree(d_stack));
    return stack;
}

TEST(Tiling, RegularGridOfOverlappingTiles)
{
    const int nx = 10, ny = 10, step = 3;
    int box = 4;
    ASSERT_EQ(autogrids_tile_count(nx, ny, box, step), 9);
    ASSERT_EQ(box, 4);
    std::vector<float> image = ramp(nx * ny, 0.0f);  // value = y * nx + x
    std::vector<float> stack(9 * 16, kNaN);
    EXPECT_EQ(host_2d_read_ptcls_to_2ds_from_autogrids(image.data(), nx, ny, stack.data(), box,
                                                       step),
              0);
    for (int gy = 0; gy < 3; ++gy)
        for (int gx = 0; gx < 3; ++gx)
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    ASSERT_EQ(stack[(gy * 3 + gx) * 16 + r * 4 + c],
                              (gy * 3 + r) * nx + gx * 3 + c);
    int dbox = 4;
    EXPECT_EQ(device_tiles(image, nx, ny, dbox, step, 9), stack);
}

TEST(Tiling, OversizedBoxIsReportedBack)
{
    const int nx = 8, ny = 10, step = 1;
    int box = 12;
    const int tiles = autogrids_tile_count(nx, ny, box, step);
    EXPECT_EQ(box, 8);
    EXPECT_EQ(tiles, 3);  // one column of tiles, rows 0, 1 and 2
    std::vector<float> image = ramp(nx * ny, 0.0f);
    std::vector<float> stack(tiles * 64, kNaN);

    int host_box = 12;
    testing::internal::CaptureStdout();
    host_2d_read_ptcls_to_2ds_from_autogrids(image.data(), nx, ny, stack.data(), host_box, step);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(host_box, 8);
    EXPECT_EQ(out.find("boxsize larger than Nx or Ny, set as the smaller!"), out.rfind("boxsize"))
        << out;
    EXPECT_NE(out.find("Warning in function host_2d_read_ptcls_to_2ds_from_autogrids()"),
              std::string::npos);
    for (int t = 0; t < tiles; ++t)
        for (int i = 0; i < 64; ++i) ASSERT_EQ(stack[t * 64 + i], (t + i / 8) * nx + i % 8);

    int device_box = 12;
    testing::internal::CaptureStdout();
    std::vector<float> dstack = device_tiles(image, nx, ny, device_box, step, tiles);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(device_box, 8);
    EXPECT_NE(out.find("hcuda_2d_read_ptcls_to_2ds_from_autogrids"), std::string::npos);
    EXPECT_EQ(dstack, stack);
}

// Every tiling divides by its step: a step of 0 or below ends the program
// with the function's own fatal line instead of dividing by zero or cutting
// one tile of nothing.
TEST(TilingDeathTest, StepBelowOneIsRefusedByEveryTiling)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int nx = 10, ny = 10, box = 4;
    const std::vector<float> image = ramp(nx * ny);
    const std::string file = scratch_path("tiles.mrc");
    mrcf_write_xyz_data(file.c_str(), image.data(), nx, ny, 1, 1.0f);
    struct Case {
        const char* func;
        std::function<void(int)> run;  // with the step
    };
    const Case cases[] = {
        {"autogrids_tile_count", [&](int step) { int b = box; autogrids_tile_count(nx, ny, b, step); }},
        {"host_2d_read_ptcls_to_2ds_from_autogrids",
         [&](int step) {
             std::vector<float> stack(64 * box * box);
             int b = box;
             host_2d_read_ptcls_to_2ds_from_autogrids(image.data(), nx, ny, stack.data(), b, step);
         }},
        {"hcuda_2d_read_ptcls_to_2ds_from_autogrids",
         [&](int step) {
             float* d_image = device_copy(image);
             float* d_stack = device_copy(std::vector<float>(64 * box * box));
             int b = box;
             hcuda_2d_read_ptcls_to_2ds_from_autogrids(d_image, nx, ny, d_stack, b, step);
         }},
        {"mrc_2d_read_grids",
         [&](int step) {
             FILE* fp = fopen(file.c_str(), "r");
             MRC_HEAD head;
             mrc_read_head(fp, &head);
             std::vector<float> tiles(64 * box * box);
             mrc_2d_read_grids(fp, &head, tiles.data(), box, step);
         }},
        {"hcuda_2d_gridfft_r2c_amp_ave",
         [&](int step) {
             float* d_image = device_copy(image);
             float* d_map = device_copy(std::vector<float>((box / 2 + 1) * box));
             hcuda_2d_gridfft_r2c_amp_ave(d_image, d_map, nx, ny, box, box, step, 3);
         }},
        {"hcuda_2d_gridfft_r2c_amp_ave_log_sub_bg",
         [&](int step) {
             float* d_image = device_copy(image);
             float* d_map = device_copy(std::vector<float>((box / 2 + 1) * box));
             hcuda_2d_gridfft_r2c_amp_ave_log_sub_bg(d_image, d_map, nx, ny, box, box, step, 3);
         }},
        {"hcuda_2d_gridfft_r2c_amp_ave_log_sub_bg2",
         [&](int step) {
             float* d_image = device_copy(image);
             float* d_map = device_copy(std::vector<float>((box / 2 + 1) * box));
             float* d_sum = device_copy(std::vector<float>((box / 2 + 1) * box));
             hcuda_2d_gridfft_r2c_amp_ave_log_sub_bg2(d_image, d_map, d_sum, nx, ny, box, box,
                                                      step, 3);
         }},
    };
    for (const Case& c : cases)
        for (int step : {0, -3}) {
            SCOPED_TRACE(std::string(c.func) + " step " + std::to_string(step));
            EXPECT_FATAL_STDOUT(c.run(step), std::string(c.func) +
                                                 "\\(\\).*tile step must be at least 1! Exit now!");
        }
    remove(file.c_str());
}

// ---------------------------------------------------------------------------
// Flips, transpose, fills, copies

TEST(Flip, FlipsAndTranspose)
{
    const int nx = 3, ny = 2;
    float* d_in = device_copy({1, 2, 3,
                          4, 5, 6});
    float* d_out = device_copy(std::vector<float>(6, kNaN));
    hcuda_2d_flipx(d_out, d_in, nx, ny);
    EXPECT_EQ(host_copy(d_out, 6), (std::vector<float>{3, 2, 1, 6, 5, 4}));
    hcuda_2d_flipy(d_out, d_in, nx, ny);
    EXPECT_EQ(host_copy(d_out, 6), (std::vector<float>{4, 5, 6, 1, 2, 3}));
    hcuda_2d_flipxy(d_out, d_in, nx, ny);  // 2 wide, 3 tall
    EXPECT_EQ(host_copy(d_out, 6), (std::vector<float>{1, 4,
                                                       2, 5,
                                                       3, 6}));
    EXPECT_GPU_OK(cudaFree(d_in));
    EXPECT_GPU_OK(cudaFree(d_out));
}

TEST(Fill, MemsetEmptyAndCopyCoverPartialBlocks)
{
    const int nx = 19, ny = 17, n = nx * ny;
    float* d = device_copy(std::vector<float>(n, kNaN));
    hcuda_2d_memset(d, -std::numeric_limits<float>::infinity(), nx, ny);
    EXPECT_EQ(host_copy(d, n), std::vector<float>(n, -std::numeric_limits<float>::infinity()));
    hcuda_2d_empty(d, nx, ny);
    EXPECT_EQ(host_copy(d, n), std::vector<float>(n, 0.0f));

    std::vector<float> src = ramp(n);
    float* d_src = device_copy(src);
    hcuda_2d_memcpy(d, d_src, nx, ny);
    EXPECT_EQ(host_copy(d, n), src);

    float2* d_cx = nullptr;
    EXPECT_GPU_OK(cudaMalloc(&d_cx, sizeof(float2) * n));
    hcuda_2d_cx_empty(d_cx, nx, ny);
    std::vector<float> cx = host_copy(reinterpret_cast<float*>(d_cx), 2 * n);
    EXPECT_EQ(cx, std::vector<float>(2 * n, 0.0f));
    EXPECT_GPU_OK(cudaFree(d));
    EXPECT_GPU_OK(cudaFree(d_src));
    EXPECT_GPU_OK(cudaFree(d_cx));
}

}  // namespace
