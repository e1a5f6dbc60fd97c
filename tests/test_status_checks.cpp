// Every CUDA runtime and cuFFT status is checked the same way in both builds:
// a failed call ends the run with the micrograph line and a fatal line naming
// the call and the runtime's or cuFFT's text; scratch device memory lives for
// its scope. Nothing here reaches into the host layer.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/device_buffer.h"
#include "platform/gpu.h"
#include "platform/report.h"
#include "test_support.h"

TEST(StatusChecks, FailedCallEndsTheRunNamingCallTextAndMicrograph)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_FATAL_STDOUT(
        {
            cvreport::set_current_micrograph("b.mrc");
            CV_CHECK(cudaSetDevice(999));
        },
        "Error while processing micrograph b\\.mrc:\nError in function TestBody\\(\\), file "
        "test_status_checks\\.cpp on line [0-9]+: cudaSetDevice failed: invalid device ordinal! "
        "Exit now!\n");
    EXPECT_FATAL_STDOUT(CV_CHECK(cufftExecR2C(987654, nullptr, nullptr)),
                        "on line [0-9]+: cufftExecR2C failed: CUFFT_INVALID_PLAN: cuFFT was "
                        "passed an invalid plan handle! Exit now!\n");
    // Outside a micrograph only the fatal line is printed.
    EXPECT_FATAL_STDOUT(CV_CHECK(cudaSetDevice(-1)), "^Error in function TestBody");
}

TEST(StatusChecks, TestsNameAFailedCallAndItsText)
{
    EXPECT_NONFATAL_FAILURE(EXPECT_GPU_OK(cudaSetDevice(999)),
                            "cudaSetDevice(999) failed: invalid device ordinal");
    EXPECT_NONFATAL_FAILURE(EXPECT_GPU_OK(cufftExecR2C(987654, nullptr, nullptr)),
                            "cufftExecR2C(987654, nullptr, nullptr) failed: CUFFT_INVALID_PLAN");
    (void)cudaGetLastError();  // the failed call's error is not a later launch's
}

TEST(StatusChecks, FailedCallIsTheLastErrorOnce)
{
    EXPECT_EQ(cudaSetDevice(999), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(StatusChecks, DeviceBufferHoldsItsElements)
{
    const std::vector<float> values = {1.5f, -2.0f, 3.25f};
    {
        cvgpu::DeviceBuffer<float> buffer(values.size());
        ASSERT_NE(buffer.get(), nullptr);
        CV_CHECK(cudaMemcpy(buffer.get(), values.data(), values.size() * sizeof(float),
                            cudaMemcpyHostToDevice));
        EXPECT_EQ(host_copy(buffer.get(), values.size()), values);
    }
    cvgpu::DeviceBuffer<float> none(0);
    EXPECT_EQ(none.get(), nullptr);
}
