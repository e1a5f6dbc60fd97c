// Ice and contamination detection: the outlier search per cell, the
// rejected-area file, the mask of flagged cells, and the whole detection on a
// small synthetic micrograph.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "files/mrcfile.h"
#include "gpu/cuda_general.h"
#include "gpu/img_filter_local.h"
#include "picker/pellimark50_ice.h"
#include "test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Outlier search.

struct Pixel {
    int x, y;
    float ave, sigma;
};

struct SearchCase {
    const char* name;
    std::vector<Pixel> pixels;          // set on a background of average 0, sigma 0.5
    std::vector<unsigned> want_entry;   // per cell
};

// A 10 x 7 image with cells of 4: 3 x 2 cells, the last column 2 wide and the
// last row 3 tall. Thresholds: sigma 1.3, average -1 .. 1.
TEST(IceOutlierSearch, CasesPerCell)
{
    const int nx = 10, ny = 7, g = 4;
    auto at = [&](int x, int y) { return static_cast<unsigned>(y * nx + x); };
    const std::vector<SearchCase> cases = {
        {"no outlier", {}, {0, 0, 0, 0, 0, 0}},
        {"first pixel alone does not flag", {{0, 0, 0.0f, 5.0f}, {4, 4, -3.0f, 0.5f}}, {0, 0, 0, 0, 0, 0}},
        {"2.0 then 1.5: the 2.0 pixel", {{0, 0, 0.0f, 1.0f}, {2, 1, 0.0f, 2.0f}, {1, 2, 0.0f, 1.5f}},
         {at(2, 1), 0, 0, 0, 0, 0}},
        {"equal to the bounds never qualifies",
         {{5, 1, 1.0f, 0.5f}, {6, 1, -1.0f, 0.5f}, {7, 2, 0.0f, 1.3f}}, {0, 0, 0, 0, 0, 0}},
        {"last qualifying pixel, not the most extreme",
         {{5, 0, 1.5f, 0.5f}, {6, 0, 3.0f, 0.5f}, {7, 0, 2.0f, 0.5f}, {4, 3, 0.0f, 1.4f}},
         {0, at(4, 3), 0, 0, 0, 0}},
        {"low average", {{1, 5, -1.5f, 0.5f}, {2, 6, -1.2f, 0.5f}}, {0, 0, 0, at(1, 5), 0, 0}},
        {"NaN never qualifies", {{9, 1, kNaN, kNaN}, {8, 2, 0.0f, kNaN}}, {0, 0, 0, 0, 0, 0}},
        {"narrow last column and row", {{9, 6, 0.0f, 2.0f}, {8, 3, 1.5f, 0.5f}},
         {0, 0, at(8, 3), 0, 0, at(9, 6)}},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> La(nx * ny, 0.0f), Ls(nx * ny, 0.5f);
        for (const Pixel& p : c.pixels) {
            La[p.y * nx + p.x] = p.ave;
            Ls[p.y * nx + p.x] = p.sigma;
        }
        float* dLa = device_copy(La);
        float* dLs = device_copy(Ls);
        unsigned* dgrid = device_copy(std::vector<unsigned>(6, 77u));
        float* dave = device_copy(std::vector<float>(6, 77.0f));
        float* dsig = device_copy(std::vector<float>(6, 77.0f));
        hcuda_find_sigma_grids(dLa, dLs, dgrid, dave, dsig, nx, ny, g, -1.0f, 1.0f, 1.3f);
        std::vector<unsigned> entry = host_copy(dgrid, 6);
        std::vector<float> ave = host_copy(dave, 6), sig = host_copy(dsig, 6);
        EXPECT_EQ(entry, c.want_entry);
        // The cell values belong to the representative (the first pixel when
        // nothing qualified).
        const int first[6] = {0, 4, 8, 4 * nx, 4 * nx + 4, 4 * nx + 8};
        for (int k = 0; k < 6; ++k) {
            unsigned i = entry[k] ? entry[k] : static_cast<unsigned>(first[k]);
            EXPECT_TRUE(std::isnan(La[i]) ? std::isnan(ave[k]) : ave[k] == La[i]) << k;
            EXPECT_TRUE(std::isnan(Ls[i]) ? std::isnan(sig[k]) : sig[k] == Ls[i]) << k;
        }
        for (void* p : {static_cast<void*>(dLa), static_cast<void*>(dLs), static_cast<void*>(dgrid),
                        static_cast<void*>(dave), static_cast<void*>(dsig)})
            EXPECT_GPU_OK(cudaFree(p));
    }
}

// ---------------------------------------------------------------------------
// Rejected-area file.

TEST(IceRejectedFile, InteriorOutliersOnlyExactLines)
{
    // 40 x 30, g = 10 (h = 5): 4 x 3 cells; shrink 4.
    const int nx = 40, ny = 30, g = 10;
    auto at = [&](int x, int y) { return static_cast<unsigned>(y * nx + x); };
    std::vector<unsigned> grid = {
        at(6, 6),    // interior: written
        at(5, 7),    // x = h: masked, not written
        0,           // not flagged
        at(34, 8),   // x = nx - h - 1: written
        at(12, 25),  // y = ny - h: not written
        at(15, 24),  // y = ny - h - 1: written
        at(35, 12),  // x = nx - h: not written
        0, 0, 0, 0,
        at(20, 5),   // y = h: not written
    };
    std::vector<float> ave(12), sig(12);
    for (int k = 0; k < 12; ++k) {
        ave[k] = -1.25f + 0.5f * k;
        sig[k] = 1.0f / 3.0f + k;
    }
    std::string name = scratch_path("rejected.box");
    ASSERT_EQ(output_ice_coord(name.c_str(), grid.data(), ave.data(), sig.data(), nx, ny, g, 4), 0);
    EXPECT_EQ(read_all(name),
              "4       4       40      40      \t-1.250000\t0.333333\n"
              "116     12      40      40      \t0.250000\t3.333333\n"
              "40      76      40      40      \t1.250000\t5.333333\n");

    std::vector<unsigned> none(12, 0);
    ASSERT_EQ(output_ice_coord(name.c_str(), none.data(), ave.data(), sig.data(), nx, ny, g, 4), 0);
    EXPECT_EQ(read_all(name), "");
    remove(name.c_str());
}

TEST(IceRejectedFileDeathTest, UnwritableFileEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<unsigned> grid(1, 0);
    std::vector<float> v(1, 0.0f);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            output_ice_coord("/nonexistent-dir/x_rejected.box", grid.data(), v.data(), v.data(),
                             8, 8, 8, 1);
        },
        ::testing::ExitedWithCode(1),
        "Cannot write to file /nonexistent-dir/x_rejected.box. Permission denied or no space "
        "left!\nError in function output_ice_coord\\(\\), file pellimark50_ice.cu on line [0-9]+: "
        "open file failed.! Exit now!");
}

TEST(IceRejectedFileDeathTest, AFullDiskEndsTheProgram)
{
    // Many interior outliers, written to a device that is always full: the
    // failure shows at the flush or the close and is not a success.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int nx = 400, ny = 400, g = 4;
    std::vector<unsigned> grid(100 * 100);
    for (int cy = 0; cy < 100; ++cy)
        for (int cx = 0; cx < 100; ++cx) grid[cy * 100 + cx] = (cy * g + 2) * nx + cx * g + 2;
    std::vector<float> v(grid.size(), 0.5f);
    EXPECT_FATAL_STDOUT(
        output_ice_coord("/dev/full", grid.data(), v.data(), v.data(), nx, ny, g, 1),
        "Cannot write to file /dev/full. Permission denied or no space left!\nError in function "
        "output_ice_coord\\(\\), file pellimark50_ice.cu on line [0-9]+: write file failed.");
}

// ---------------------------------------------------------------------------
// Mask.

TEST(IceMask, WholeCellsIncludingNarrowOnes)
{
    const int nx = 10, ny = 7, g = 4;
    std::vector<unsigned> grid = {0, 0, 9 * 1 + 1 * nx, 0, 4 * nx + 5, 0};
    unsigned* dgrid = device_copy(grid);
    float* dmask = device_copy(std::vector<float>(nx * ny, 0.5f));
    for (int val : {0, 1}) {
        SCOPED_TRACE(val);
        ASSERT_EQ(hcuda_2d_generate_mask_by_coords(dmask, nullptr, nx, ny, g, dgrid, val), 0);
        std::vector<float> mask = host_copy(dmask, nx * ny);
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                bool flagged = grid[(y / g) * 3 + x / g] != 0;
                float want = flagged ? static_cast<float>(val) : 1.0f - static_cast<float>(val);
                ASSERT_EQ(mask[y * nx + x], want) << x << "," << y;
            }
    }
    EXPECT_GPU_OK(cudaFree(dgrid));
    EXPECT_GPU_OK(cudaFree(dmask));
}

// ---------------------------------------------------------------------------
// Whole detection.

TEST(IceDetect, FlagsContaminationWritesFilesKeepsGrid)
{
    const int nx = 96, ny = 64;
    // Noise of deviation about 0.3 with a dark square (average -3) and a
    // rough patch (deviation about 3); cells of 16.
    std::vector<float> img(nx * ny);
    unsigned s = 21;
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            s = s * 1664525u + 1013904223u;
            float u = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
            float v = u;
            if (x >= 16 && x < 40 && y >= 16 && y < 40) v = u - 3.0f;
            if (x >= 64 && x < 88 && y >= 24 && y < 48) v = 10.0f * u;
            img[y * nx + x] = v;
        }
    Corvane_Para para{};
    para.shrink = 1;
    para.apixM = 1.0f;
    para.max_dist = 22.7f;  // grid step trunc(22.7 * 1.4142135 / 2) = 16
    para.lsigma_radius_px = 3.0f;
    para.lave_radius_px = 6.0f;
    para.local_soft_width = 8.0f;
    para.lsigma_cutoff = 1.3f;
    para.lave_min = -1.0f;
    para.lave_max = 1.0f;
    para.write_rejected_box = 1;
    para.write_lave_mic = 1;
    para.write_lsigma_mic = 1;
    ASSERT_EQ(corvane_pick_grid_step(&para), 16);
    const int gnx = 6, gny = 4;

    std::string mic = scratch_path("mic.mrc");
    float* dimg = device_copy(img);
    unsigned* dgrid = device_copy(std::vector<unsigned>(gnx * gny, 99u));
    ASSERT_EQ(hcuda_2d_ice_detect(dimg, nx, ny, dgrid, mic.c_str(), &para), 0);
    std::vector<unsigned> grid = host_copy(dgrid, gnx * gny);

    // Flagged cells lie on or next to the two areas; the far cells are clean.
    int flagged_dark = 0, flagged_rough = 0;
    for (int cy = 0; cy < gny; ++cy)
        for (int cx = 0; cx < gnx; ++cx) {
            unsigned e = grid[cy * gnx + cx];
            if (e == 0) continue;
            int x = e % nx, y = e / nx;
            EXPECT_EQ(x / 16, cx);
            EXPECT_EQ(y / 16, cy);
            bool near_dark = x >= 8 && x < 48 && y >= 8 && y < 48;
            bool near_rough = x >= 56 && y >= 16 && y < 56;
            EXPECT_TRUE(near_dark || near_rough) << x << "," << y;
            flagged_dark += near_dark;
            flagged_rough += near_rough;
        }
    EXPECT_GE(flagged_dark, 4);   // the four cells of the dark square
    EXPECT_GE(flagged_rough, 2);

    // The rejected-area file: one line per flagged interior outlier.
    std::string base = mic.substr(0, mic.size() - 4);
    std::string rejected = read_all(base + "_rejected.box");
    int lines = 0;
    for (char c : rejected) lines += c == '\n';
    int interior = 0;
    for (unsigned e : grid)
        if (e && e % nx > 8 && e % nx < nx - 8 && e / nx > 8 && e / nx < ny - 8) ++interior;
    EXPECT_EQ(lines, interior);
    EXPECT_GT(lines, 0);

    // The two maps as float images, equal to the local statistics.
    std::vector<float> ave(img.size()), sigma(img.size());
    gpu_2d_local_ave_softR_mpad(ave.data(), img.data(), nx, ny, 6.0f, 8.0f);
    gpu_2d_local_sigma_softR_mpad(sigma.data(), img.data(), nx, ny, 3.0f, 8.0f);
    for (auto [ending, want] : {std::pair{"_lave.mrc", &ave}, std::pair{"_lsigma.mrc", &sigma}}) {
        std::string name = base + ending;
        MRC_HEAD* head = get_mrcf_head(name.c_str());
        EXPECT_EQ(head->nx, nx);
        EXPECT_EQ(head->ny, ny);
        EXPECT_EQ(head->nz, 1);
        EXPECT_EQ(head->mode, MRC_MODE_FLOAT);
        mrc_delete_head(head);
        float* data = get_mrcf_data_all(name.c_str());
        for (size_t i = 0; i < img.size(); ++i) ASSERT_EQ(data[i], (*want)[i]) << ending << i;
        free(data);
        remove(name.c_str());
    }
    remove((base + "_rejected.box").c_str());

    // Without map requests only the rejected-area file is written.
    para.write_lave_mic = 0;
    para.write_lsigma_mic = 0;
    ASSERT_EQ(hcuda_2d_ice_detect(dimg, nx, ny, dgrid, mic.c_str(), &para), 0);
    EXPECT_EQ(read_all(base + "_rejected.box"), rejected);
    EXPECT_NE(access((base + "_lave.mrc").c_str(), F_OK), 0);
    EXPECT_NE(access((base + "_lsigma.mrc").c_str(), F_OK), 0);
    remove((base + "_rejected.box").c_str());
    EXPECT_GPU_OK(cudaFree(dimg));
    EXPECT_GPU_OK(cudaFree(dgrid));
}

}  // namespace
