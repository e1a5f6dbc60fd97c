// The host layer's pretend devices behave as a GPU node's: the current device
// is kept per host thread (a new thread starts on device 0), memory and plans
// belong to the device current when they were made, and a launch, copy or
// transform that touches another device's memory fails as it would there.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/gpu.h"
#include "platform/host_layer.h"
#include "test_support.h"

namespace {

__global__ void add_one(float* d, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) d[i] += 1.0f;
}

constexpr int kSide = 8;  // an 8 x 8 image and its 5 x 8 half spectrum
constexpr int kPixels = kSide * kSide;
constexpr int kHalf = (kSide / 2 + 1) * kSide;

// Two pretend devices, the calling thread on device 0, for one test.
struct TwoDevices : testing::Test {
    void SetUp() override { hostlayer::set_device_table({{3, 0}, {3, 0}}); }
    void TearDown() override { hostlayer::reset_device_table(); }
};

// Device memory and a plan of one device: made with it current.
struct DeviceData {
    float* image = nullptr;
    float2* spectrum = nullptr;
    cufftHandle plan = 0;

    explicit DeviceData(int device)
    {
        EXPECT_EQ(cudaSetDevice(device), cudaSuccess);
        image = device_copy(std::vector<float>(kPixels, 1.0f));
        EXPECT_EQ(cudaMalloc(&spectrum, kHalf * sizeof(float2)), cudaSuccess);
        EXPECT_EQ(cufftPlan2d(&plan, kSide, kSide, CUFFT_R2C), CUFFT_SUCCESS);
    }
    ~DeviceData()
    {
        cufftDestroy(plan);
        cudaFree(image);
        cudaFree(spectrum);
    }
};

// What each kind of call returns when the calling thread works on `device`
// with data (memory and plan) of device 1.
struct CallStatuses {
    cudaError_t upload, download, launch;
    cufftResult transform;
};

CallStatuses statuses_on(const DeviceData& data, std::vector<float>& host)
{
    CallStatuses s;
    s.upload = cudaMemcpy(data.image, host.data(), kPixels * sizeof(float), cudaMemcpyHostToDevice);
    s.download =
        cudaMemcpy(host.data(), data.image, kPixels * sizeof(float), cudaMemcpyDeviceToHost);
    CV_LAUNCH_KERNEL(add_one, 1, kPixels, 0, data.image, kPixels);
    s.launch = cudaGetLastError();
    s.transform = cufftExecR2C(data.plan, data.image, data.spectrum);
    return s;
}

void expect_statuses(const CallStatuses& got, cudaError_t runtime, cufftResult transform)
{
    EXPECT_EQ(got.upload, runtime);
    EXPECT_EQ(got.download, runtime);
    EXPECT_EQ(got.launch, runtime);
    EXPECT_EQ(got.transform, transform);
}

TEST_F(TwoDevices, CurrentDeviceIsPerThreadAndANewThreadStartsOnDeviceZero)
{
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    int on_new_thread = -1;
    std::thread([&] { cudaGetDevice(&on_new_thread); }).join();
    EXPECT_EQ(on_new_thread, 0);
    int on_device_thread = -1;
    cvgpu::device_thread([&] { cudaGetDevice(&on_device_thread); }).join();
    EXPECT_EQ(on_device_thread, 1);
    int here = -1;
    EXPECT_EQ(cudaGetDevice(&here), cudaSuccess);
    EXPECT_EQ(here, 1);
}

TEST_F(TwoDevices, CallsOnAnotherDevicesMemoryFail)
{
    DeviceData data(1);
    std::vector<float> host(kPixels, 2.0f);
    struct Case {
        const char* thread;
        std::function<std::thread(std::function<void()>)> start;
        cudaError_t runtime;
        cufftResult transform;
    } cases[] = {
        {"a plain thread (on device 0)",
         [](std::function<void()> f) { return std::thread(f); }, cudaErrorIllegalAddress,
         CUFFT_INVALID_DEVICE},
        {"a device thread (on device 1)",
         [](std::function<void()> f) { return cvgpu::device_thread(f); }, cudaSuccess,
         CUFFT_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thread);
        CallStatuses got{};
        c.start([&] { got = statuses_on(data, host); }).join();
        expect_statuses(got, c.runtime, c.transform);
    }
    // A plan of device 0 on device 1's memory: its kernels would fault.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    cufftHandle plan0;
    ASSERT_EQ(cufftPlan2d(&plan0, kSide, kSide, CUFFT_R2C), CUFFT_SUCCESS);
    EXPECT_EQ(cufftExecR2C(plan0, data.image, data.spectrum), CUFFT_EXEC_FAILED);
    cufftDestroy(plan0);
    // The refused launch ran nothing: one launch on device 1 added one.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(host_copy(data.image, kPixels), std::vector<float>(kPixels, 3.0f));
}

TEST_F(TwoDevices, ParallelWorkRunsOnTheCallersDevice)
{
    DeviceData data(1);
    const int default_workers = hostlayer::worker_count();
    hostlayer::set_worker_count(4);
    const size_t items = 64;
    std::vector<cudaError_t> launch(items, cudaErrorInvalidValue);
    std::vector<std::thread::id> ran_on(items);
    cvgpu::parallel_for(items, [&](size_t k) {
        CV_LAUNCH_KERNEL(add_one, 1, 1, 0, data.image + k % kPixels, 1);
        launch[k] = cudaGetLastError();
        ran_on[k] = std::this_thread::get_id();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // room for every worker
    });
    for (size_t k = 0; k < items; ++k) EXPECT_EQ(launch[k], cudaSuccess) << "item " << k;
    size_t on_workers = 0;
    for (const std::thread::id& id : ran_on) on_workers += id != std::this_thread::get_id();
    EXPECT_GT(on_workers, 0u);
    // Workers keep no device of their own: the next job from device 0 runs there.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    std::vector<int> worker_device(items, -1);
    cvgpu::parallel_for(items, [&](size_t k) {
        cudaGetDevice(&worker_device[k]);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_EQ(worker_device, std::vector<int>(items, 0));
    hostlayer::set_worker_count(default_workers);
}

TEST_F(TwoDevices, CheckedLaunchOnAnotherDevicesMemoryEndsTheRun)
{
    DeviceData data(1);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_FATAL_STDOUT(CV_LAUNCH(add_one, 1, kPixels, 0, data.image, kPixels),
                        "launch of add_one failed: an illegal memory access was encountered! "
                        "Exit now!");
    EXPECT_FATAL_STDOUT(CV_CHECK(cufftExecR2C(data.plan, data.image, data.spectrum)),
                        "cufftExecR2C failed: CUFFT_INVALID_DEVICE");
}

}  // namespace
