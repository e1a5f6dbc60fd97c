// A run's workspace (platform/device_workspace.h) and how the host layer
// checks it: buffers of a thread with a workspace are pieces of one block,
// from the bottom end or the top end, reused as they are given back, and
// past its room allocations of their own; every piece is checked, filled and
// (under the sanitizer) bounded as an allocation of its own. And cuFFT plans
// without work areas of their own, as the workspace keeps them.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "gpu/cuda_fft.h"
#include "platform/device_buffer.h"
#include "platform/device_workspace.h"
#include "platform/host_layer.h"
#include "test_support.h"

namespace {

constexpr size_t kMB = size_t(1) << 20;

char* as_bytes(void* p) { return static_cast<char*>(p); }

TEST(DeviceWorkspace, ThreadsDrawFromItsTwoEndsAndPastItsRoomFromTheDevice)
{
    cvgpu::Device_Workspace workspace;
    workspace.hold(4 * kMB);
    const size_t in_use = hostlayer::device_bytes_in_use();
    char* bottom = nullptr;
    {
        cvgpu::Workspace_Scope scope(&workspace, false);
        cvgpu::DeviceBuffer<float> a(1000), b(1000);
        bottom = as_bytes(a.get());
        EXPECT_EQ(as_bytes(b.get()) - bottom, static_cast<long>(cvgpu::device_allocation_bytes(4000)))
            << "pieces lie side by side from the bottom";
        char* top = nullptr;
        std::thread beside([&] {
            cvgpu::Workspace_Scope other_end(&workspace, true);
            cvgpu::DeviceBuffer<float> c(1000);
            top = as_bytes(c.get());
        });
        beside.join();
        EXPECT_EQ(top + cvgpu::device_allocation_bytes(4000), bottom + 4 * kMB) << "the top end";
        EXPECT_EQ(hostlayer::device_bytes_in_use(), in_use) << "no allocation of its own";
        cvgpu::DeviceBuffer<char> too_large(4 * kMB);
        EXPECT_FALSE(too_large.get() >= bottom && too_large.get() < bottom + 4 * kMB);
        EXPECT_EQ(hostlayer::device_bytes_in_use(), in_use + 4 * kMB) << "from the device";
    }
    {
        cvgpu::Workspace_Scope scope(&workspace, false);
        cvgpu::DeviceBuffer<float> again(1000);
        EXPECT_EQ(as_bytes(again.get()), bottom) << "given back, taken again";
    }
    cvgpu::DeviceBuffer<float> without(10);
    EXPECT_FALSE(as_bytes(without.get()) >= bottom && as_bytes(without.get()) < bottom + 4 * kMB)
        << "a thread without a workspace allocates its own";
}

TEST(DeviceWorkspace, PiecesAreCheckedFilledAndFreedAsAllocationsOfTheirOwn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cvgpu::Device_Workspace workspace;
    workspace.hold(kMB);
    cvgpu::Workspace_Scope scope(&workspace, false);
    std::vector<float> host(64, 0.0f);
    float* first = nullptr;
    {
        cvgpu::DeviceBuffer<float> piece(16);
        first = piece.get();
        for (float v : host_copy(piece.get(), 16)) ASSERT_TRUE(std::isnan(v));
        cudaMemcpy(piece.get(), host.data(), 16 * sizeof(float), cudaMemcpyHostToDevice);
        EXPECT_DEATH(cudaMemcpy(piece.get(), host.data(), 17 * sizeof(float),
                                cudaMemcpyHostToDevice),
                     "past the end");
        EXPECT_DEATH(cudaMemcpy(host.data(), piece.get() + 1024, 4, cudaMemcpyDeviceToHost),
                     "freed pointer");
        EXPECT_DEATH(workspace.release(), "a piece of this allocation is still live");
        cvgpu::DeviceBuffer<float> second(16);
        EXPECT_DEATH(cudaFree(second.get()), "not the start of a live device allocation");
    }
    EXPECT_DEATH(cudaMemcpy(host.data(), first, 4, cudaMemcpyDeviceToHost), "freed pointer");
    cvgpu::DeviceBuffer<float> reused(16);
    ASSERT_EQ(reused.get(), first);
    for (float v : host_copy(reused.get(), 16)) EXPECT_TRUE(std::isnan(v)) << "filled again";
}

#if defined(__SANITIZE_ADDRESS__)
__global__ void write_up_to(float* out, int last)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i <= last) out[i] = 1.0f;
}
#endif

TEST(DeviceWorkspace, KernelWritingOnePastAPieceFailsUnderTheSanitizer)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cvgpu::Device_Workspace workspace;
    workspace.hold(kMB);
    cvgpu::Workspace_Scope scope(&workspace, false);
    const int n = 13;
    cvgpu::DeviceBuffer<float> piece(n);
    CV_LAUNCH(write_up_to, 1, 32, 0, piece.get(), n - 1);  // in bounds
    EXPECT_DEATH(CV_LAUNCH(write_up_to, 1, 32, 0, piece.get(), n), "use-after-poison");
#else
    GTEST_SKIP() << "poisoned only in the sanitizer build";
#endif
}

// A plan without a work area of its own runs only with one, which must be
// allocated when it runs, and then transforms as a plan with its own.
TEST(HostLayerFft, PlanWithoutWorkAreaRunsOnlyWithOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int rows = 6, cols = 10;
    std::vector<float> image(size_t(rows) * cols);
    for (size_t i = 0; i < image.size(); ++i) image[i] = std::sin(0.7f * static_cast<float>(i));
    float* d = device_copy(image);
    cvgpu::DeviceBuffer<float2> own_out(size_t(rows) * (cols / 2 + 1)), out(size_t(rows) * (cols / 2 + 1));
    cufftHandle own;
    ASSERT_EQ(cufftPlan2d(&own, rows, cols, CUFFT_R2C), CUFFT_SUCCESS);
    ASSERT_EQ(cufftExecR2C(own, d, own_out.get()), CUFFT_SUCCESS);
    cufftDestroy(own);

    cufftHandle plan;
    size_t work = 0, estimate = 0;
    ASSERT_EQ(cufftCreate(&plan), CUFFT_SUCCESS);
    ASSERT_EQ(cufftSetAutoAllocation(plan, 0), CUFFT_SUCCESS);
    ASSERT_EQ(cufftMakePlan2d(plan, rows, cols, CUFFT_R2C, &work), CUFFT_SUCCESS);
    ASSERT_EQ(cufftEstimate2d(rows, cols, CUFFT_R2C, &estimate), CUFFT_SUCCESS);
    EXPECT_EQ(work, estimate + hostlayer::plan_extra_bytes());
    EXPECT_EQ(cufftExecR2C(plan, d, out.get()), CUFFT_NO_WORKSPACE);
    {
        cvgpu::DeviceBuffer<char> small(work - 1);
        EXPECT_DEATH(cufftSetWorkArea(plan, small.get()), "cufftSetWorkArea");
    }
    {
        cvgpu::DeviceBuffer<char> area(work);
        ASSERT_EQ(cufftSetWorkArea(plan, area.get()), CUFFT_SUCCESS);
        ASSERT_EQ(cufftExecR2C(plan, d, out.get()), CUFFT_SUCCESS);
        EXPECT_ALL_SAME_BITS(host_copy(out.get(), size_t(rows) * (cols / 2 + 1)),
                             host_copy(own_out.get(), size_t(rows) * (cols / 2 + 1)));
    }
    EXPECT_DEATH(cufftExecR2C(plan, d, out.get()), "cufftExecR2C work area");
    EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
    cudaFree(d);
}

}  // namespace
