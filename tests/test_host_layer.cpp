// The host layer must run kernels, shared memory, barriers and cuFFT the way
// a GPU would, and catch device/host pointer mix-ups.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "platform/device_buffer.h"
#include "platform/gpu.h"
#include "platform/host_fft_split.h"
#include "platform/host_layer.h"
#include "test_support.h"

namespace {

__global__ void mark_1d(int* out, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] += 1;
}

__global__ void mark_2d(int* out, int nx, int ny)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x < nx && y < ny) out[y * nx + x] += 1;
}

// Tree sum of each block of `in` into out[block], the GPU's addition order.
__global__ void block_tree_sum(const float* in, float* out, int n)
{
    CV_BLOCK_KERNEL();
    CV_SHARED_FLOAT(sdata);
    CV_FOR_EACH_THREAD
    {
        int i = blockIdx.x * blockDim.x + threadIdx.x;
        sdata[threadIdx.x] = i < n ? in[i] : 0.0f;
    }
    CV_BARRIER();
    for (unsigned s = blockDim.x / 2; s > 0; s >>= 1) {
        CV_FOR_EACH_THREAD
        {
            if (threadIdx.x < s) sdata[threadIdx.x] += sdata[threadIdx.x + s];
        }
        CV_BARRIER();
    }
    CV_FOR_EACH_THREAD
    {
        if (threadIdx.x == 0) out[blockIdx.x] = sdata[0];
    }
}

// Every block writes its own index into shared memory, then reads it back
// after a barrier: blocks running in parallel must not see each other's.
__global__ void shared_is_private(int* out)
{
    CV_BLOCK_KERNEL();
    CV_SHARED_FLOAT(sdata);
    CV_FOR_EACH_THREAD { sdata[threadIdx.x] = static_cast<float>(blockIdx.x); }
    CV_BARRIER();
    CV_FOR_EACH_THREAD
    {
        int bad = 0;
        for (unsigned t = 0; t < blockDim.x; ++t)
            if (sdata[t] != static_cast<float>(blockIdx.x)) bad = 1;
        if (bad) out[blockIdx.x] = 1;
    }
}

// Element-wise: counts the visits of each element and records, per element,
// a value that depends on its coordinates and on its input, by one formula
// left of column `split` and another from there (two column runs), then
// once more over all elements.
__global__ void mark_elements(int* count, float* out, const float* in, int w, int h, int split)
{
    CV_FOR_ELEMENTS_2D_COLUMNS(x, y, 0, split, h)
    {
        size_t i = static_cast<size_t>(y) * w + x;
        count[i] += 1;
        out[i] = in[i] * static_cast<float>(x) - static_cast<float>(y) / 3.0f;
    }
    CV_FOR_ELEMENTS_2D_COLUMNS(x, y, split, w, h)
    {
        size_t i = static_cast<size_t>(y) * w + x;
        count[i] += 1;
        out[i] = in[i] / static_cast<float>(x + 1) + static_cast<float>(y);
    }
    CV_FOR_ELEMENTS_2D(x, y, w, h)
    {
        size_t i = static_cast<size_t>(y) * w + x;
        count[i] += 10;
        out[i] = out[i] * 0.5f;
    }
}

// Launched as element-wise without the element statement: a misuse.
__global__ void not_an_element_kernel(int* out) { out[threadIdx.x] = 1; }

}  // namespace

TEST(HostLayerLaunch, CoversEveryElementExactlyOnce)
{
    struct Case {
        int n;
    } cases[] = {{1}, {1024}, {1025}, {3000}};
    for (auto c : cases) {
        int* d = device_copy(std::vector<int>(c.n, 0));
        CV_LAUNCH(mark_1d, (c.n + 1023) / 1024, 1024, 0, d, c.n);
        for (int v : host_copy(d, c.n)) ASSERT_EQ(v, 1) << "n=" << c.n;
        cudaFree(d);
    }
    int* d = device_copy(std::vector<int>(17 * 17, 0));
    CV_LAUNCH(mark_2d, dim3(2, 2), dim3(16, 16), 0, d, 17, 17);
    for (int v : host_copy(d, 17 * 17)) ASSERT_EQ(v, 1);
    // Zero blocks: nothing runs, nothing changes.
    CV_LAUNCH(mark_2d, dim3(0, 2), dim3(16, 16), 0, d, 17, 17);
    CV_LAUNCH(mark_1d, 0, 1024, 0, d, 17);
    for (int v : host_copy(d, 17 * 17)) ASSERT_EQ(v, 1);
    cudaFree(d);
}

TEST(HostLayerLaunch, ElementLaunchComputesWhatOneThreadPerElementComputes)
{
    // The element launch runs bands of rows as loops; each statement must
    // touch exactly the elements that the grid's threads inside its columns
    // and rows touch, once each, with the same values, for any block shape,
    // a grid short of the extent, and any number of workers.
    struct Case {
        const char* what;
        int w, h;
        dim3 grid, block;
    } cases[] = {
        {"1 x 1", 1, 1, dim3(1, 1), dim3(16, 16)},
        {"37 x 29 on 16 x 16 tiles", 37, 29, dim3(3, 2), dim3(16, 16)},
        {"1000 x 70 on 16 x 16 tiles", 1000, 70, dim3(63, 5), dim3(16, 16)},
        {"513 x 40 on 32 x 8 blocks", 513, 40, dim3(17, 5), dim3(32, 8)},
        {"3000 x 3 on 1024-thread lines", 3000, 3, dim3(3, 3), dim3(1024)},
        {"grid short of the extent", 300, 200, dim3(10, 7), dim3(16, 16)},
    };
    for (const Case& c : cases) {
        size_t n = static_cast<size_t>(c.w) * c.h;
        std::vector<float> in(n);
        for (size_t i = 0; i < n; ++i) in[i] = static_cast<float>(i % 97) * 0.37f - 11.0f;
        float* d_in = device_copy(in);
        int* thread_count = device_copy(std::vector<int>(n, 0));
        float* thread_out = device_copy(std::vector<float>(n, -1.0f));
        const int split = c.w / 3;
        CV_LAUNCH(mark_elements, c.grid, c.block, 0, thread_count, thread_out, d_in, c.w, c.h,
                  split);
        std::vector<int> want_count = host_copy(thread_count, n);
        std::vector<float> want_out = host_copy(thread_out, n);
        const int default_workers = hostlayer::worker_count();
        for (int workers : {1, 3, 8}) {
            hostlayer::set_worker_count(workers);
            int* count = device_copy(std::vector<int>(n, 0));
            float* out = device_copy(std::vector<float>(n, -1.0f));
            CV_LAUNCH_ELEMENTS(mark_elements, c.grid, c.block, count, out, d_in, c.w, c.h, split);
            std::vector<int> got_count = host_copy(count, n);
            size_t first = 0;
            while (first < n && got_count[first] == want_count[first]) ++first;
            EXPECT_EQ(first, n) << c.what << ", " << workers << " workers: element ("
                                << first % c.w << ", " << first / c.w << ") visited "
                                << got_count[first % n] << " times, one thread per element "
                                << want_count[first % n];
            EXPECT_ALL_SAME_BITS(host_copy(out, n), want_out) << c.what << ", " << workers
                                                              << " workers";
            cudaFree(count);
            cudaFree(out);
        }
        hostlayer::set_worker_count(default_workers);
        cudaFree(d_in);
        cudaFree(thread_count);
        cudaFree(thread_out);
    }
}

TEST(HostLayerLaunch, ElementLaunchChecksLikeAnyLaunch)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<float> host(64, 0.0f);
    float* d = device_copy(host);
    int* count = device_copy(std::vector<int>(64, 0));
    EXPECT_DEATH(CV_LAUNCH_ELEMENTS(mark_elements, dim3(1, 1), dim3(16, 16), count, host.data(), d,
                                    8, 8, 4),
                 "mark_elements: argument 1");
    EXPECT_DEATH(CV_LAUNCH_ELEMENTS(not_an_element_kernel, dim3(1), dim3(64), count),
                 "element launch of not_an_element_kernel: the kernel has no element statement");
    // A block a GPU refuses runs nothing and is the launch's error.
    CV_LAUNCH_ELEMENT_KERNEL(mark_elements, dim3(1, 1), dim3(64, 32), 0, count, d, d, 8, 8, 4);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    for (int v : host_copy(count, 64)) ASSERT_EQ(v, 0);
    cudaFree(d);
    cudaFree(count);
}

TEST(HostLayerLaunch, SharedMemoryIsPrivatePerBlock)
{
    hostlayer::set_worker_count(8);
    int* d = device_copy(std::vector<int>(512, 0));
    CV_LAUNCH(shared_is_private, 512, 1024, 4096, d);
    for (int v : host_copy(d, 512)) ASSERT_EQ(v, 0);
    cudaFree(d);
}

TEST(HostLayerLaunch, BarrierPhasedTreeSumKeepsTheGpuOrder)
{
    // 1e8 then 1023 ones: pairwise tree order gives 100001016, which neither
    // a left-to-right float sum (1e8) nor a double sum (100001024) gives.
    std::vector<float> h(1024, 1.0f);
    h[0] = 1.0e8f;
    float* in = device_copy(h);
    float* out = device_copy(std::vector<float>(1, 0.0f));
    CV_LAUNCH(block_tree_sum, 1, 1024, 4096, in, out, 1024);
    EXPECT_EQ(host_copy(out, 1)[0], 100001016.0f);
    cudaFree(in);
    cudaFree(out);
}

TEST(HostLayerPointers, MixUpsAbortNamingTheCall)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<float> host(16, 0.0f);
    float* dev = nullptr;
    cudaMalloc(&dev, 16 * sizeof(float));
    EXPECT_DEATH(cudaMemcpy(host.data(), host.data(), 64, cudaMemcpyHostToDevice),
                 "cudaMemcpy\\(HostToDevice\\) destination");
    EXPECT_DEATH(cudaMemcpy(dev, dev, 64, cudaMemcpyDeviceToHost),
                 "cudaMemcpy\\(DeviceToHost\\) destination");
    EXPECT_DEATH(cudaMemcpy(dev, host.data(), 65, cudaMemcpyHostToDevice), "past the end");
    EXPECT_DEATH(CV_LAUNCH(mark_1d, 1, 1024, 0, reinterpret_cast<int*>(host.data()), 4),
                 "mark_1d: argument 0");
    EXPECT_DEATH(cudaFree(host.data()), "cudaFree");
    cudaFree(dev);
    EXPECT_DEATH(cudaMemcpy(host.data(), dev, 64, cudaMemcpyDeviceToHost), "freed");
}

TEST(HostLayerLaunch, ConfigurationAGpuRefusesRunsNothingAndIsALaunchError)
{
    struct Case {
        const char* what;
        dim3 grid, block;
        size_t shared_bytes;
    } cases[] = {
        {"2048 threads", dim3(1), dim3(2048), 0},
        {"zero-width block", dim3(1), dim3(0, 4), 0},
        {"64 KiB of shared memory", dim3(1), dim3(32), 64 * 1024},
        {"grid rows past 65535", dim3(1, 65536), dim3(32), 0},
    };
    int* d = device_copy(std::vector<int>(2048, 0));
    for (const Case& c : cases) {
        CV_LAUNCH_KERNEL(mark_1d, c.grid, c.block, c.shared_bytes, d, 2048);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << c.what;
        for (int v : host_copy(d, 2048)) ASSERT_EQ(v, 0) << c.what;
    }
    // The checked launch ends the run, naming the kernel.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_FATAL_STDOUT(CV_LAUNCH(mark_1d, 1, 2048, 0, d, 2048),
                        "launch of mark_1d failed: invalid configuration argument! Exit now!");
    cudaFree(d);
}

TEST(HostLayerMemory, ScopedDeviceBufferIsReleased)
{
    size_t before = hostlayer::device_bytes_in_use();
    {
        cvgpu::DeviceBuffer<float2> buffer(1000);
        EXPECT_EQ(hostlayer::device_bytes_in_use(), before + 1000 * sizeof(float2));
        EXPECT_TRUE(hostlayer::is_device_pointer(buffer.get()));
    }
    EXPECT_EQ(hostlayer::device_bytes_in_use(), before);
}

#if defined(__SANITIZE_ADDRESS__)
namespace {

__global__ void write_up_to(float* out, int last)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i <= last) out[i] = 1.0f;
}

}  // namespace
#endif

TEST(HostLayerMemory, EveryBlockHandedOutIsNan)
{
    // Fresh and reused blocks alike: a GPU hands out whatever its memory
    // held, so no code may rely on zeroed or previously written memory.
    for (size_t n : {4, 1000, 5000}) {
        float* d = nullptr;
        cudaMalloc(&d, n * sizeof(float));
        for (float v : host_copy(d, n)) ASSERT_TRUE(std::isnan(v)) << "fresh block of " << n;
        std::vector<float> zeros(n, 0.0f);
        cudaMemcpy(d, zeros.data(), n * sizeof(float), cudaMemcpyHostToDevice);
        cudaFree(d);
        cudaMalloc(&d, n * sizeof(float));  // the same block again where blocks are reused
        for (float v : host_copy(d, n)) ASSERT_TRUE(std::isnan(v)) << "reused block of " << n;
        cudaFree(d);
    }
}

TEST(HostLayerMemory, KernelWritingOnePastABufferFailsUnderTheSanitizer)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 13 floats: neither a multiple of the allocator's granule nor of 8 bytes.
    const int n = 13;
    float* d = nullptr;
    cudaMalloc(&d, n * sizeof(float));
    CV_LAUNCH(write_up_to, 1, 32, 0, d, n - 1);  // in bounds
    EXPECT_DEATH(CV_LAUNCH(write_up_to, 1, 32, 0, d, n), "heap-buffer-overflow");
    cudaFree(d);
#else
    GTEST_SKIP() << "device buffers are exact-sized only in the sanitizer build";
#endif
}

namespace {

// Direct DFT of a rows x cols real image: the half spectrum cuFFT gives.
std::vector<std::complex<double>> direct_half_spectrum(const std::vector<float>& img, int rows,
                                                       int cols)
{
    int hc = cols / 2 + 1;
    std::vector<std::complex<double>> out(static_cast<size_t>(rows) * hc);
    for (int ky = 0; ky < rows; ++ky)
        for (int kx = 0; kx < hc; ++kx) {
            std::complex<double> s = 0;
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x) {
                    double ph = -2 * M_PI * (double(kx) * x / cols + double(ky) * y / rows);
                    s += double(img[y * cols + x]) * std::complex<double>(cos(ph), sin(ph));
                }
            out[ky * hc + kx] = s;
        }
    return out;
}

}  // namespace

TEST(HostLayerFft, MatchesDirectDftAndRoundTripsUnnormalised)
{
    struct Case {
        int nx, ny;
    } cases[] = {{5, 4}, {6, 3}, {4, 4}, {7, 5}};
    for (auto c : cases) {
        std::vector<float> img(c.nx * c.ny);
        for (size_t i = 0; i < img.size(); ++i) img[i] = std::sin(1.7f * i) + 0.25f * i;
        int hc = c.nx / 2 + 1;
        float* d_img = device_copy(img);
        float2* d_spec = nullptr;
        cudaMalloc(&d_spec, sizeof(float2) * hc * c.ny);
        cufftHandle fwd, inv;
        ASSERT_EQ(cufftPlan2d(&fwd, c.ny, c.nx, CUFFT_R2C), CUFFT_SUCCESS);
        ASSERT_EQ(cufftPlan2d(&inv, c.ny, c.nx, CUFFT_C2R), CUFFT_SUCCESS);
        ASSERT_EQ(cufftExecR2C(fwd, d_img, d_spec), CUFFT_SUCCESS);
        auto spec = host_copy(d_spec, hc * c.ny);
        auto want = direct_half_spectrum(img, c.ny, c.nx);
        for (size_t k = 0; k < spec.size(); ++k) {
            EXPECT_NEAR(spec[k].x, want[k].real(), 1e-3) << c.nx << "x" << c.ny << " k=" << k;
            EXPECT_NEAR(spec[k].y, want[k].imag(), 1e-3) << c.nx << "x" << c.ny << " k=" << k;
        }
        float* d_back = nullptr;
        cudaMalloc(&d_back, sizeof(float) * c.nx * c.ny);
        ASSERT_EQ(cufftExecC2R(inv, d_spec, d_back), CUFFT_SUCCESS);
        auto back = host_copy(d_back, img.size());
        for (size_t i = 0; i < img.size(); ++i)
            EXPECT_NEAR(back[i], img[i] * c.nx * c.ny, 1e-3f * c.nx * c.ny);
        cufftDestroy(fwd);
        cufftDestroy(inv);
        cudaFree(d_img);
        cudaFree(d_spec);
        cudaFree(d_back);
    }
}

// Shapes on both sides of the size from which transforms are split into row
// and column passes (256 x 256), and long narrow ones, against the transform
// written out in double: a few bins of the forward transform of a random
// image, and every pixel of the inverse of a spectrum with three bins set
// (each bin (kx, ky) with 0 < kx < nx/2 gives 2 Re(v e^(2 pi i (kx x/nx + ky y/ny)))).
TEST(HostLayerFft, LargeAndSmallShapesMatchTheTransformWrittenOut)
{
    struct Shape {
        int nx, ny;
    } shapes[] = {{255, 256}, {256, 256}, {257, 258}, {10000, 7}, {7, 10000}};
    using cd = std::complex<double>;
    for (Shape sh : shapes) {
        SCOPED_TRACE(std::to_string(sh.nx) + " x " + std::to_string(sh.ny));
        const int nx = sh.nx, ny = sh.ny, hc = nx / 2 + 1;
        const size_t n = size_t(nx) * ny, half = size_t(hc) * ny;
        std::vector<float> img(n);
        double magnitude = 0;
        for (size_t i = 0; i < n; ++i) {
            img[i] = float((i * 2654435761u) % 2001) / 1000.0f - 1.0f;
            magnitude += std::fabs(img[i]);
        }
        float* d_img = device_copy(img);
        float2* d_spec = device_copy(std::vector<float2>(half));
        cufftHandle fwd, inv;
        ASSERT_EQ(cufftPlan2d(&fwd, ny, nx, CUFFT_R2C), CUFFT_SUCCESS);
        ASSERT_EQ(cufftPlan2d(&inv, ny, nx, CUFFT_C2R), CUFFT_SUCCESS);
        ASSERT_EQ(cufftExecR2C(fwd, d_img, d_spec), CUFFT_SUCCESS);
        const std::vector<float2> spec = host_copy(d_spec, half);
        const int bins[][2] = {{0, 0}, {1, 0}, {0, 1}, {2, 3}, {nx / 2, ny / 2}, {nx / 2 - 1, ny - 2}};
        for (auto [kx, ky] : bins) {
            cd want = 0;
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x)
                    want += double(img[size_t(y) * nx + x]) *
                            std::polar(1.0, -2 * M_PI * (double(kx) * x / nx + double(ky) * y / ny));
            const float2 got = spec[size_t(ky) * hc + kx];
            EXPECT_NEAR(got.x, want.real(), 1e-6 * magnitude) << "forward bin (" << kx << ", " << ky << ")";
            EXPECT_NEAR(got.y, want.imag(), 1e-6 * magnitude) << "forward bin (" << kx << ", " << ky << ")";
        }

        struct Bin {
            int kx, ky;
            cd v;
        };
        const Bin set[] = {{1, 0, cd(1.5, 0)}, {1, 2, cd(3, -1)}, {hc - 2, ny - 1, cd(0.5, 2)}};
        std::vector<float2> one_bins(half, make_float2(0.0f, 0.0f));
        for (const Bin& b : set) one_bins[size_t(b.ky) * hc + b.kx] = make_float2(float(b.v.real()), float(b.v.imag()));
        cudaMemcpy(d_spec, one_bins.data(), half * sizeof(float2), cudaMemcpyHostToDevice);
        ASSERT_EQ(cufftExecC2R(inv, d_spec, d_img), CUFFT_SUCCESS);
        const std::vector<float> back = host_copy(d_img, n);
        double worst = 0;
        size_t worst_at = 0;
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                double want = 0;
                for (const Bin& b : set)
                    want += 2 * (b.v * std::polar(1.0, 2 * M_PI * (double(b.kx) * x / nx + double(b.ky) * y / ny))).real();
                double err = std::fabs(back[size_t(y) * nx + x] - want);
                if (err > worst) {
                    worst = err;
                    worst_at = size_t(y) * nx + x;
                }
            }
        EXPECT_LT(worst, 1e-3) << "inverse, worst at pixel (" << worst_at % nx << ", " << worst_at / nx << ")";
        cufftDestroy(fwd);
        cufftDestroy(inv);
        cudaFree(d_img);
        cudaFree(d_spec);
    }
}

TEST(HostLayerFft, ExecutesOnArraysOffTheSimdAlignment)
{
    // 8 bytes past an allocation: aligned as cuFFT requires, but not to the
    // 16 bytes of FFTW's SIMD plans.
    const int nx = 8, ny = 6, hc = nx / 2 + 1;
    std::vector<float> img(nx * ny + 2);
    for (size_t i = 0; i < img.size(); ++i) img[i] = std::cos(0.3f * i);
    float* d = device_copy(img);
    float2* spec = nullptr;
    cudaMalloc(&spec, sizeof(float2) * (hc * ny + 1));
    cufftHandle p;
    cufftPlan2d(&p, ny, nx, CUFFT_R2C);
    cufftExecR2C(p, d, spec);  // aligned first, so an aligned plan is cached
    auto aligned = host_copy(spec, hc * ny);
    cudaMemcpy(d + 2, img.data(), sizeof(float) * nx * ny, cudaMemcpyHostToDevice);
    cufftExecR2C(p, d + 2, spec + 1);
    auto shifted = host_copy(spec + 1, hc * ny);
    for (int k = 0; k < hc * ny; ++k) {
        EXPECT_FLOAT_EQ(aligned[k].x, shifted[k].x);
        EXPECT_FLOAT_EQ(aligned[k].y, shifted[k].y);
    }
    cufftDestroy(p);
    cudaFree(d);
    cudaFree(spec);
}

// A forward transform copies FFTW's recorded output for chunks of rows that
// are all zero: the spectrum must be the transform's bit for bit, signed
// zeros included, for a frame that is zero but for a band of rows (a pasted
// template), for an all-zero frame, with and without a shorter last chunk,
// and for a row of -0 values, which is not skipped.
TEST(HostLayerFft, ZeroRowChunksGiveTheTransformsBits)
{
    struct Case {
        const char* what;
        int rows, cols, band_first, band_rows;
        bool negative_zero_row;
    } cases[] = {
        {"band in the middle", 1024, 1024, 500, 40, false},
        {"all zero, shorter last chunk", 1000, 1080, 0, 0, false},
        {"band in the shorter last chunk", 1000, 512, 995, 3, true},
        {"off the built-in wisdom", 300, 400, 10, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t n = size_t(c.rows) * c.cols, half = size_t(c.rows) * (c.cols / 2 + 1);
        std::vector<float> img(n, 0.0f);
        for (int y = c.band_first; y < c.band_first + c.band_rows; ++y)
            for (int x = 0; x < c.cols; ++x) img[size_t(y) * c.cols + x] = std::sin(0.01f * x * y + 1.0f);
        if (c.negative_zero_row)
            for (int x = 0; x < c.cols; ++x) img[size_t(c.rows / 2) * c.cols + x] = -0.0f;
        float* d = device_copy(img);
        float2* spec = nullptr;
        cudaMalloc(&spec, sizeof(float2) * half);
        cufftHandle p;
        ASSERT_EQ(cufftPlan2d(&p, c.rows, c.cols, CUFFT_R2C), CUFFT_SUCCESS);
        std::vector<float2> got[2];
        for (bool shortcut : {false, true}) {
            hostlayer::set_zero_chunk_shortcut(shortcut);
            ASSERT_EQ(cufftExecR2C(p, d, spec), CUFFT_SUCCESS);
            got[shortcut] = host_copy(spec, half);
        }
        std::vector<float> without, with;
        for (size_t k = 0; k < half; ++k) {
            without.insert(without.end(), {got[0][k].x, got[0][k].y});
            with.insert(with.end(), {got[1][k].x, got[1][k].y});
        }
        EXPECT_ALL_SAME_BITS(with, without);
        cufftDestroy(p);
        cudaFree(d);
        cudaFree(spec);
    }
    hostlayer::set_zero_chunk_shortcut(true);
}

TEST(HostLayerFft, ExecChecksItsDevicePointersAndTheirAlignment)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<float> host(64);
    std::vector<float2> spec(64);
    float* d = nullptr;
    float2* d_spec = nullptr;
    cudaMalloc(&d, 66 * sizeof(float));
    cudaMalloc(&d_spec, 41 * sizeof(float2));
    cufftHandle fwd, inv;
    cufftPlan2d(&fwd, 8, 8, CUFFT_R2C);
    cufftPlan2d(&inv, 8, 8, CUFFT_C2R);
    EXPECT_DEATH(cufftExecR2C(fwd, host.data(), spec.data()), "cufftExecR2C input");
    EXPECT_DEATH(cufftExecR2C(fwd, d + 1, d_spec), "cufftExecR2C input: .* not aligned to 8 bytes");
    EXPECT_DEATH(cufftExecR2C(fwd, d, reinterpret_cast<float2*>(reinterpret_cast<float*>(d_spec) + 1)),
                 "cufftExecR2C output: .* not aligned to 8 bytes");
    EXPECT_DEATH(cufftExecC2R(inv, d_spec, d + 1), "cufftExecC2R output: .* not aligned to 8 bytes");
    cufftDestroy(fwd);
    cufftDestroy(inv);
    cudaFree(d);
    cudaFree(d_spec);
}

TEST(HostLayerFft, ComplexToRealLeavesItsInputOverwritten)
{
    // cuFFT may overwrite the input of a complex-to-real transform; here it
    // always does, in the small whole-transform and the large split paths
    // (the split one chunk of rows at a time: 260 rows end on a short chunk).
    const int shapes[][2] = {{8, 8}, {512, 512}, {260, 256}};
    for (const auto& shape : shapes) {
        const int rows = shape[0], cols = shape[1];
        std::string what = std::to_string(rows) + " x " + std::to_string(cols);
        size_t half = size_t(cols / 2 + 1) * rows;
        float2* spec = device_copy(std::vector<float2>(half, float2{1.0f, 0.0f}));
        float* out = nullptr;
        cudaMalloc(&out, sizeof(float) * rows * cols);
        cufftHandle inv;
        cufftPlan2d(&inv, rows, cols, CUFFT_C2R);
        cufftExecC2R(inv, spec, out);
        std::vector<float2> after = host_copy(spec, half);
        for (size_t i = 0; i < half; ++i)
            ASSERT_TRUE(std::isnan(after[i].x) && std::isnan(after[i].y))
                << what << ": input row " << i / (cols / 2 + 1) << " kept a value";
        EXPECT_EQ(host_copy(out, 1)[0], static_cast<float>(rows) * cols) << what;
        cufftDestroy(inv);
        cudaFree(spec);
        cudaFree(out);
    }
}

TEST(HostLayerFft, PlanAliveAtExitIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto leak_one_of_two = [] {
        cufftHandle kept;
        cufftHandle destroyed;
        cufftPlan2d(&destroyed, 4, 6, CUFFT_C2R);
        cufftPlan2d(&kept, 6, 10, CUFFT_R2C);
        cufftDestroy(destroyed);
        exit(0);
    };
    EXPECT_EXIT(leak_one_of_two(), testing::ExitedWithCode(0), "cuFFT plan [0-9]+ \\(6 x 10, R2C\\) still alive at exit");
}

// The transforms must not depend on how many threads run them: the thread
// count is chosen per shape by timing, and a run's results must not vary
// with the machine's load.
TEST(HostLayerFft, ResultsDoNotDependOnTheThreadCount)
{
    struct Case {
        int nx, ny;
    } cases[] = {{512, 384}, {480, 270}, {1024, 256}};
    int all = hostlayer::worker_count();
    for (auto c : cases) {
        std::vector<float> img(size_t(c.nx) * c.ny);
        for (size_t i = 0; i < img.size(); ++i) img[i] = float((i * 2654435761u) % 1000) / 1000.0f;
        std::vector<float2> spectra[2];
        std::vector<float> backs[2];
        for (int run = 0; run < 2; ++run) {
            hostlayer::set_worker_count(run == 0 ? 1 : std::max(all, 4));
            float* d_img = device_copy(img);
            float2* d_spec = nullptr;
            size_t half = size_t(c.nx / 2 + 1) * c.ny;
            cudaMalloc(&d_spec, half * sizeof(float2));
            cufftHandle fwd, inv;
            cufftPlan2d(&fwd, c.ny, c.nx, CUFFT_R2C);
            cufftPlan2d(&inv, c.ny, c.nx, CUFFT_C2R);
            cufftExecR2C(fwd, d_img, d_spec);
            spectra[run] = host_copy(d_spec, half);
            cufftExecC2R(inv, d_spec, d_img);
            backs[run] = host_copy(d_img, img.size());
            cufftDestroy(fwd);
            cufftDestroy(inv);
            cudaFree(d_img);
            cudaFree(d_spec);
        }
        EXPECT_ALL_SAME_BITS(spectra[1], spectra[0]) << "forward " << c.nx << "x" << c.ny;
        EXPECT_ALL_SAME_BITS(backs[1], backs[0]) << "inverse " << c.nx << "x" << c.ny;
    }
    hostlayer::set_worker_count(all);
}
