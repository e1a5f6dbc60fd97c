// A device of fixed memory, as a GPU's is: allocations and cuFFT plans' work
// areas hold it and fail past it, and cudaMemGetInfo reports it. The
// template spectra cache counts the blocks it allocates as the device holds
// them, keeps what its budget holds, and recomputes what finds no device
// memory, with the same maps. The whole program runs on a 256 MB device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "picker/pellimark50_search.h"
#include "picker/pellimark50_spectra.h"
#include "platform/host_layer.h"
#include "pretend_device.h"
#include "test_support.h"

namespace {

// Set before anything reads it: the host layer reads the variable once.
const bool kDeviceSet = setenv("CORVANE_HOST_DEVICE_MB", "256", 1) == 0;
constexpr size_t kDeviceBytes = size_t(256) << 20;

size_t free_bytes() { return pretend_device_free(kDeviceBytes); }

}  // namespace

TEST(PretendDevice, AllocationsHoldItsMemoryAndFailPastIt)
{
    ASSERT_TRUE(kDeviceSet);
    const size_t free0 = free_bytes();
    EXPECT_EQ(free0, kDeviceBytes - hostlayer::device_bytes_held());

    // A small block, one of whole granules, and a large one: each holds at
    // least its bytes, and free memory falls by what it holds.
    for (size_t bytes : {size_t(1000), size_t(8192), (size_t(3) << 20) + 1}) {
        SCOPED_TRACE(bytes);
        void* p = nullptr;
        ASSERT_EQ(cudaMalloc(&p, bytes), cudaSuccess);
        EXPECT_GE(hostlayer::device_block_bytes(bytes), bytes);
        EXPECT_EQ(free0 - free_bytes(), hostlayer::device_block_bytes(bytes));
        EXPECT_EQ(cudaFree(p), cudaSuccess);
        EXPECT_EQ(free_bytes(), free0);
    }

    // All that is free can be allocated (less the allocator's slack), and
    // then not a byte more.
    void* all = nullptr;
    const size_t largest = free0 - (hostlayer::device_block_bytes(free0) - free0);
    ASSERT_EQ(hostlayer::device_block_bytes(largest), free0);
    ASSERT_EQ(cudaMalloc(&all, largest), cudaSuccess);
    EXPECT_EQ(free_bytes(), 0u);
    void* more = &all;
    EXPECT_EQ(cudaMalloc(&more, 1), cudaErrorMemoryAllocation);
    EXPECT_EQ(more, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaFree(all), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&more, free0 + 1), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(free_bytes(), free0);
}

TEST(PretendDevice, PlansHoldTheirWorkAreaAndFailWithoutRoomForIt)
{
    const size_t free0 = free_bytes();
    size_t work = 0;
    ASSERT_EQ(cufftEstimate2d(600, 512, CUFFT_C2R, &work), CUFFT_SUCCESS);
    EXPECT_EQ(work, size_t(600) * 257 * sizeof(float2));
    cufftHandle plan;
    ASSERT_EQ(cufftPlan2d(&plan, 600, 512, CUFFT_C2R), CUFFT_SUCCESS);
    EXPECT_EQ(free0 - free_bytes(), hostlayer::device_block_bytes(work));
    EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
    EXPECT_EQ(free_bytes(), free0);

    Ballast ballast(free0 - hostlayer::device_block_bytes(work) + 4096);
    EXPECT_EQ(cufftPlan2d(&plan, 600, 512, CUFFT_C2R), CUFFT_ALLOC_FAILED);
    EXPECT_EQ(free_bytes(), hostlayer::device_block_bytes(work) - 4096);
}

// The bytes the cache counts for a template's kept spectra cover the blocks
// as the device holds them, plus a flag per spectrum, and no slot overlaps
// another or runs past its block.
TEST(TemplateSpectra, CountsItsBlocksAsTheDeviceHoldsThemAndItsBookkeeping)
{
    struct Case {
        const char* what;
        size_t values, kept;
    } cases[] = {
        {"64 x 64 frames, blocks of many slots", 33 * 64, 500},
        {"one small block", 33 * 64, 7},
        {"1 MB slots, blocks of 5, 5 and 4", 257 * 512, 14},
        {"4 MB slots, one per block", 513 * 1024, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t held0 = hostlayer::device_bytes_held();
        std::vector<const float2*> slots;
        {
            Template_Spectra spectra(c.kept, c.values, 0);
            for (size_t a = 0; a < c.kept; ++a) {
                float2* slot = spectra.slot_to_fill(a);
                ASSERT_NE(slot, nullptr) << "angle " << a;
                hostlayer::check_device_range("slot", slot, c.values * sizeof(float2));
                spectra.mark_filled(a);
                EXPECT_EQ(spectra.spectrum(a), slot);
                slots.push_back(slot);
            }
            EXPECT_EQ(spectra.slot_to_fill(c.kept), nullptr);
            const size_t device = hostlayer::device_bytes_held() - held0;
            const size_t counted = template_spectra_bytes(c.kept, c.values);
            EXPECT_LE(device + c.kept, counted);
            EXPECT_LE(counted, device + c.kept + 1024);
        }
        EXPECT_EQ(hostlayer::device_bytes_held(), held0);
        std::sort(slots.begin(), slots.end());
        for (size_t i = 1; i < slots.size(); ++i)
            EXPECT_GE(slots[i] - slots[i - 1], static_cast<std::ptrdiff_t>(c.values));
    }
}

// At the micrograph sizes the README lists, every speed, with the default
// 72 angles, the kept spectra's blocks on a GPU's 2 MB pages hold at most 5%
// more than the spectra themselves.
TEST(TemplateSpectra, BlocksOnGpuPagesHoldWithinFivePercentOfTheSpectra)
{
    // The generated template's side at speeds 0 to 4 with the default
    // diameter and pixel size: 4 trunc(r) of the template radius r.
    const int shrink[] = {1, 2, 4, 6, 8}, side[] = {776, 388, 192, 128, 96};
    const int sizes[][2] = {{4096, 4096}, {5760, 4092}, {11520, 8184}};
    for (const auto& size : sizes)
        for (int speed = 0; speed < 5; ++speed) {
            const Search_Layout layout = search_layout(size[0] / shrink[speed],
                                                       size[1] / shrink[speed], side[speed],
                                                       side[speed]);
            const size_t values = static_cast<size_t>(layout.fnx / 2 + 1) * layout.fny;
            SCOPED_TRACE(testing::Message() << size[0] << " x " << size[1] << " at --speed "
                                            << speed << ": " << layout.fnx << " x "
                                            << layout.fny << " frames");
            const size_t data = template_spectra_data_bytes(72, values);
            const size_t held = template_spectra_bytes(72, values);
            EXPECT_GE(held, data);
            EXPECT_LE(held, data + data / 20 + 4096)
                << template_spectra_blocks(72, values) << " blocks";
        }
}

// The README's example of the cache's size is what the cache counts: 8
// templates at 72 angles of a 4096 x 4096 micrograph at the default speed
// (1024 x 1024 shrunk, the generated template 192 pixels wide).
TEST(TemplateSpectra, TheReadmesExampleIsWhatTheCacheCounts)
{
    std::string readme = read_all(std::string(CORVANE_SOURCE_DIR) + "/README.md");
    std::replace(readme.begin(), readme.end(), '\n', ' ');
    const size_t at = readme.find("thus take ");
    ASSERT_NE(at, std::string::npos) << "the README's example of the cache's size";
    size_t data_mb = 0, counted_mb = 0, fewer = 0, more = 0;
    ASSERT_EQ(sscanf(readme.c_str() + at,
                     "thus take %zu MB of spectra, counted as %zu MB in blocks of %zu or %zu "
                     "spectra",
                     &data_mb, &counted_mb, &fewer, &more),
              4)
        << readme.substr(at, 120);

    const Search_Layout layout = search_layout(1024, 1024, 192, 192);
    const size_t values = static_cast<size_t>(layout.fnx / 2 + 1) * layout.fny;
    const size_t templates = 8, angles = 72, mb = size_t(1) << 20;
    const size_t blocks = template_spectra_blocks(angles, values);
    EXPECT_EQ(data_mb, (templates * template_spectra_data_bytes(angles, values) + mb / 2) / mb);
    EXPECT_EQ(counted_mb, (templates * template_spectra_bytes(angles, values) + mb / 2) / mb);
    EXPECT_EQ(fewer, angles / blocks);
    EXPECT_EQ(more, (angles + blocks - 1) / blocks);
}

TEST(TemplateSpectra, FittingKeepsTheMostSpectraTheBudgetHolds)
{
    const size_t values = 257 * 512;
    for (size_t budget : {size_t(0), size_t(1) << 20, size_t(9) << 20, size_t(40) << 20,
                          size_t(1) << 30}) {
        SCOPED_TRACE(budget);
        const size_t kept = template_spectra_fitting(20, values, budget);
        EXPECT_LE(template_spectra_bytes(kept, values), budget);
        if (kept < 20) {
            EXPECT_GT(template_spectra_bytes(kept + 1, values), budget);
        }
    }
    EXPECT_EQ(template_spectra_fitting(20, values, size_t(1) << 30), 20u);
}

// A store whose budget exceeds the device: the block that finds no device
// memory is not kept, its angles are computed afresh, and the maps are those
// of the search without the store, at its first search and when kept
// spectra are read back.
TEST(SearchStore, SpectraThatFindNoDeviceMemoryAreRecomputedWithTheSameMaps)
{
    const int default_workers = hostlayer::worker_count();
    hostlayer::set_worker_count(2);
    const int nx = 256, ny = 256, tnx = 20, tny = 14;
    const size_t n = size_t(nx) * ny, tn = size_t(tnx) * tny;
    std::vector<float> mic(n), tmpl(tn), ones(n, 1.0f);
    unsigned state = 777u;
    for (float& v : mic) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    for (int y = 0; y < tny; ++y)
        for (int x = 0; x < tnx; ++x)
            tmpl[size_t(y) * tnx + x] = std::exp(-((x - 6.0f) * (x - 6.0f) + 3.0f * (y - 7.0f) * (y - 7.0f)) / 15.0f);
    float *m, *w, *S, *P, *t;
    ASSERT_EQ(cudaMalloc(&m, n * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&w, n * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&S, n * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&P, n * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&t, tn * sizeof(float)), cudaSuccess);
    cudaMemcpy(w, ones.data(), n * sizeof(float), cudaMemcpyHostToDevice);
    cudaMemcpy(t, tmpl.data(), tn * sizeof(float), cudaMemcpyHostToDevice);
    auto search = [&](Search_Store* store) {
        cudaMemcpy(m, mic.data(), n * sizeof(float), cudaMemcpyHostToDevice);
        if (store == nullptr) {
            pellimark_ccmax_psi_by_one_template(m, w, S, P, 1, nx, ny, t, tnx, tny, 7.0f, 0.0f,
                                                359.0f, 3.0f);
        } else {
            pellimark_ccmax_psi_by_one_template(store, 0, m, w, S, P, 1, nx, ny, t, tnx, tny,
                                                7.0f, 0.0f, 359.0f, 3.0f);
        }
        std::vector<float> maps(2 * n);
        cudaMemcpy(maps.data(), S, n * sizeof(float), cudaMemcpyDeviceToHost);
        cudaMemcpy(maps.data() + n, P, n * sizeof(float), cudaMemcpyDeviceToHost);
        return maps;
    };
    const std::vector<float> without = search(nullptr);

    // 120 angles of 129 x 256 spectra lie in blocks of equal size; the
    // device keeps room for the search and one and a half blocks.
    const size_t values = 129 * 256, angles = 120;
    ASSERT_EQ(template_spectra_fitting(angles, values, size_t(1) << 30), angles);
    const size_t blocks = template_spectra_blocks(angles, values);
    ASSERT_GE(blocks, 2u);
    ASSERT_EQ(angles % blocks, 0u);
    const size_t block = cvgpu::device_allocation_bytes(angles / blocks * values * sizeof(float2));
    const Search_Device_Bytes search_bytes = search_device_bytes(nx, ny, tnx, tny, angles);
    const size_t room = search_bytes.held + search_bytes.at_work + block + block / 2;
    const size_t held0 = hostlayer::device_bytes_held();
    {
        Ballast ballast(free_bytes() - room);
        Search_Store* store = search_store_new(1, size_t(1) << 30, 0);
        EXPECT_ALL_SAME_BITS(search(store), without) << "filling the kept spectra";
        EXPECT_EQ(hostlayer::device_bytes_held() - ballast.bytes - held0, search_bytes.held + block)
            << "the store holds its workspaces and the one block it could allocate";
        EXPECT_ALL_SAME_BITS(search(store), without) << "reading back the kept spectra";
        search_store_delete(store);
    }
    EXPECT_EQ(hostlayer::device_bytes_held(), held0);
    for (float* p : {m, w, S, P, t}) cudaFree(p);
    hostlayer::set_worker_count(default_workers);
}
