// 2D FFT wrappers, spectral divisions, the correlation product and the
// quadrant swaps that centre a circular correlation map.
#include "gpu/cuda_fft.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "gpu/complex_arith.h"
#include "platform/device_buffer.h"
#include "platform/device_workspace.h"
#include "platform/launch_shapes.h"

namespace {

using cvgpu::tile_block;
using cvgpu::tiles_covering;

inline size_t half_spectrum_size(int nx, int ny) { return static_cast<size_t>(nx / 2 + 1) * ny; }

// Divisor of the host-memory forms: sqrtf of the 32-bit product nx * ny.
inline float host_form_divisor(int nx, int ny) { return sqrtf(static_cast<float>(nx * ny)); }

// A host-memory form run on the device: n_in elements of in are copied to a
// fresh device buffer, transform(d_in, d_out) fills a fresh device buffer of
// n_out elements, which is copied to out.
template <class In, class Out, class Transform>
void through_device(const In* in, size_t n_in, Out* out, size_t n_out, Transform transform)
{
    cvgpu::DeviceBuffer<In> d_in(n_in);
    cvgpu::DeviceBuffer<Out> d_out(n_out);
    CV_CHECK(cudaMemcpy(d_in.get(), in, n_in * sizeof(In), cudaMemcpyHostToDevice));
    transform(d_in.get(), d_out.get());
    CV_CHECK(cudaMemcpy(out, d_out.get(), n_out * sizeof(Out), cudaMemcpyDeviceToHost));
}

}  // namespace

// ---------------------------------------------------------------------------
// Transform wrappers.
namespace {

Fft_Plan::Made plan_without_work_area(int nx, int ny, cufftType type)
{
    Fft_Plan::Made made{};
    CV_CHECK(cufftCreate(&made.handle));
    CV_CHECK(cufftSetAutoAllocation(made.handle, 0));
    CV_CHECK(cufftMakePlan2d(made.handle, ny, nx, type, &made.work_bytes));
    return made;
}

// A spare plan of the thread's workspace, else a new one (held by the
// workspace from then on where the thread has one).
Fft_Plan::Made held_or_new_plan(int nx, int ny, cufftType type)
{
    cvgpu::Device_Workspace* workspace = cvgpu::thread_workspace().workspace;
    cvgpu::Device_Workspace::Held_Plan held;
    if (workspace != nullptr && workspace->take_plan(nx, ny, type, &held))
        return Fft_Plan::Made{held.handle, held.work_bytes, workspace};
    Fft_Plan::Made made = plan_without_work_area(nx, ny, type);
    made.held_by = workspace;
    return made;
}

}  // namespace

namespace {

// Free device memory read until two readings in a row agree (at most
// kSteadyReadings readings); `steady` is false where it kept moving, as it
// does while another process allocates and frees on the device.
struct Free_Reading {
    size_t bytes;
    bool steady;
};
constexpr int kSteadyReadings = 4;

Free_Reading steady_free()
{
    size_t last = cvgpu::read_device_memory().free_bytes;
    for (int k = 1; k < kSteadyReadings; ++k) {
        const size_t now = cvgpu::read_device_memory().free_bytes;
        if (now == last) return {now, true};
        last = now;
    }
    return {last, false};
}

// What free memory fell by from `before` to `after` (0 where it rose), and
// whether both readings held still and it did not rise.
struct Fall {
    size_t bytes;
    bool steady;
};
Fall fall_between(const Free_Reading& before, const Free_Reading& after)
{
    return {before.bytes > after.bytes ? before.bytes - after.bytes : 0,
            before.steady && after.steady && before.bytes >= after.bytes};
}

// Makes a plan without a work area of its own; the status of its making
// (a plan that failed is destroyed).
cufftResult try_plan(int nx, int ny, cufftType type, cufftHandle* handle, size_t* work_bytes)
{
    CV_CHECK(cufftCreate(handle));
    CV_CHECK(cufftSetAutoAllocation(*handle, 0));
    const cufftResult status = cufftMakePlan2d(*handle, ny, nx, type, work_bytes);
    if (status != CUFFT_SUCCESS) CV_CHECK(cufftDestroy(*handle));
    return status;
}

// A making for `workspace`'s run that failed at source line `line`: where
// its status and the device's free memory right after allow a shortage of
// device memory, it is noted for the run's need; any other failure ends the
// run with cuFFT's own line.
void note_failed_making(cvgpu::Device_Workspace* workspace, cufftResult status, const char* func,
                        int line)
{
    const cvgpu::Memory_Reading at = cvgpu::read_device_memory();
    if (!cvgpu::plan_short_of_memory(status, at.free_bytes))
        cvgpu::check_status(status, "cufftMakePlan2d", func, __FILE__, line);
    workspace->note_plan_failure({true, status, at, func, __FILE__, line});
}

// Counts a plan of the shape for `workspace`'s run and makes it, held by
// the workspace, with samples of what it holds of its own in the ledger;
// once a plan has found the device short, the rest are counted without
// being made. The first plan of a shape is made, destroyed and made again,
// so that the shape has three samples: what its makings took and what its
// destruction gave back.
void count_plan(cvgpu::Device_Workspace* workspace, int nx, int ny, cufftType type)
{
    if (workspace->plan_failure().failed) {
        workspace->count_unmade_plan(nx, ny, type);
        return;
    }
    const bool first_of_shape = workspace->plans_counted(nx, ny, type) == 0;
    cufftHandle handle;
    size_t work_bytes = 0;
    const auto failed = [&](cufftResult status, int line) {
        note_failed_making(workspace, status, "count_plan", line);
        workspace->count_unmade_plan(nx, ny, type);
    };
    const Free_Reading before = steady_free();
    cufftResult status = try_plan(nx, ny, type, &handle, &work_bytes);
    if (status != CUFFT_SUCCESS) return failed(status, __LINE__);
    const Free_Reading made = steady_free();
    const Fall first = fall_between(before, made);
    workspace->sample_plan_memory(nx, ny, type, first.bytes, first.steady);
    if (first_of_shape) {
        CV_CHECK(cufftDestroy(handle));
        const Free_Reading destroyed = steady_free();
        const Fall given_back = fall_between(destroyed, made);
        workspace->sample_plan_memory(nx, ny, type, given_back.bytes, given_back.steady);
        status = try_plan(nx, ny, type, &handle, &work_bytes);
        if (status != CUFFT_SUCCESS) return failed(status, __LINE__);
        const Fall again = fall_between(destroyed, steady_free());
        workspace->sample_plan_memory(nx, ny, type, again.bytes, again.steady);
    }
    workspace->count_made_plan(nx, ny, type);
    workspace->give_plan(nx, ny, type, {handle, work_bytes});
}

}  // namespace

void fft_take_first_plan_memory(cvgpu::Device_Workspace* workspace)
{
    const int side = 64;  // any small shape: what cuFFT takes once is not the plan's
    cufftHandle handle;
    size_t work_bytes = 0;
    const cufftResult status = try_plan(side, side, CUFFT_R2C, &handle, &work_bytes);
    if (status != CUFFT_SUCCESS)
        note_failed_making(workspace, status, "fft_take_first_plan_memory", __LINE__);
    else
        CV_CHECK(cufftDestroy(handle));
}

size_t fft_plan_device_bytes(int nx, int ny, cufftType type, int count)
{
    cvgpu::Device_Workspace* workspace = cvgpu::thread_workspace().workspace;
    size_t work_bytes = 0;
    if (workspace == nullptr) {
        const Fft_Plan::Made made = plan_without_work_area(nx, ny, type);
        CV_CHECK(cufftDestroy(made.handle));
        work_bytes = made.work_bytes;
    } else {
        for (size_t k = workspace->plans_counted(nx, ny, type); k < static_cast<size_t>(count); ++k)
            count_plan(workspace, nx, ny, type);
        if (!workspace->spare_plan_work(nx, ny, type, &work_bytes))
            CV_CHECK(cufftEstimate2d(ny, nx, type, &work_bytes));
    }
    return work_bytes > 0 ? cvgpu::device_allocation_bytes(work_bytes) : 0;
}

Fft_Plan::Fft_Plan(int nx, int ny, cufftType type)
    : nx_(nx), ny_(ny), type_(type), made_(held_or_new_plan(nx, ny, type)), work_(made_.work_bytes)
{
    CV_CHECK(cufftSetWorkArea(made_.handle, work_.get()));
}

Fft_Plan::~Fft_Plan()
{
    if (made_.held_by != nullptr)
        made_.held_by->give_plan(nx_, ny_, type_, {made_.handle, made_.work_bytes});
    else
        CV_CHECK(cufftDestroy(made_.handle));
}

void hcuda_2d_fft_r2c(float* in, float2* out, int nx, int ny)
{
    Fft_Plan plan(nx, ny, CUFFT_R2C);
    CV_CHECK(cufftExecR2C(plan.get(), in, reinterpret_cast<cufftComplex*>(out)));
}

void hcuda_2d_fft_c2r(float2* in, float* out, int nx, int ny)
{
    Fft_Plan plan(nx, ny, CUFFT_C2R);
    CV_CHECK(cufftExecC2R(plan.get(), reinterpret_cast<cufftComplex*>(in), out));
}

void hcuda_2ds_fft_r2c(float* in, float2* out, int nx, int ny, int nz)
{
    Fft_Plan plan(nx, ny, CUFFT_R2C);
    size_t image = static_cast<size_t>(nx) * ny;
    size_t half = half_spectrum_size(nx, ny);
    // cuFFT needs its pointers aligned to its complex type: with an odd pixel
    // count every other slice starts 4 bytes off, and such a slice is
    // transformed from an aligned device copy. Slices 0 and 1 show both
    // offsets that occur.
    auto misaligned = [&](int k) {
        return reinterpret_cast<uintptr_t>(in + k * image) % sizeof(cufftComplex) != 0;
    };
    bool any_misaligned = (nz > 0 && misaligned(0)) || (nz > 1 && misaligned(1));
    cvgpu::DeviceBuffer<float> aligned(any_misaligned ? image : 0);
    for (int k = 0; k < nz; ++k) {
        float* slice = in + k * image;
        if (misaligned(k)) {
            CV_CHECK(cudaMemcpy(aligned.get(), slice, image * sizeof(float),
                                cudaMemcpyDeviceToDevice));
            slice = aligned.get();
        }
        CV_CHECK(cufftExecR2C(plan.get(), slice, reinterpret_cast<cufftComplex*>(out + k * half)));
    }
}

void gpu_2d_fft_r2c(float* in, float2* out, int nx, int ny)
{
    size_t image = static_cast<size_t>(nx) * ny;
    through_device(in, image, out, half_spectrum_size(nx, ny), [&](float* d_in, float2* d_out) {
        hcuda_2d_fft_r2c(d_in, d_out, nx, ny);
        hcuda_complex2d_norm_inplace(d_out, nx / 2 + 1, ny, host_form_divisor(nx, ny));
    });
}

void gpu_2d_fft_c2r(float2* in, float* out, int nx, int ny)
{
    size_t image = static_cast<size_t>(nx) * ny;
    through_device(in, half_spectrum_size(nx, ny), out, image, [&](float2* d_in, float* d_out) {
        hcuda_2d_fft_c2r(d_in, d_out, nx, ny);
        hcuda_float2d_norm_inplace(d_out, nx, ny, host_form_divisor(nx, ny));
    });
}

void gpu_2ds_fft_r2c(float* in, float2* out, int nx, int ny, int nz)
{
    size_t image = static_cast<size_t>(nx) * ny;
    size_t half = half_spectrum_size(nx, ny);
    cvgpu::DeviceBuffer<float> d_in(image);
    cvgpu::DeviceBuffer<float2> d_out(half);
    Fft_Plan plan(nx, ny, CUFFT_R2C);
    for (int k = 0; k < nz; ++k) {
        CV_CHECK(cudaMemcpy(d_in.get(), in + k * image, image * sizeof(float),
                            cudaMemcpyHostToDevice));
        CV_CHECK(cufftExecR2C(plan.get(), d_in.get(), reinterpret_cast<cufftComplex*>(d_out.get())));
        hcuda_complex2d_norm_inplace(d_out.get(), nx / 2 + 1, ny, host_form_divisor(nx, ny));
        CV_CHECK(cudaMemcpy(out + k * half, d_out.get(), half * sizeof(float2),
                            cudaMemcpyDeviceToHost));
    }
    printf(".");
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// Element-wise kernels over w x h, one thread per element (x, y) at index
// i = y * w + x.

namespace {

__host__ __device__ inline size_t element_index(int x, int y, int w)
{
    return static_cast<size_t>(y) * w + x;
}

}  // namespace

__global__ void cuda_complex2d_norm_inplace(float2* d, int w, int h, float s)
{
    CV_FOR_ELEMENTS_2D(x, y, w, h)
    {
        size_t i = element_index(x, y, w);
        d[i] = cx_divide_real(d[i], s);
    }
}

__global__ void cuda_float2d_norm_inplace(float* d, int nx, int ny, float s)
{
    CV_FOR_ELEMENTS_2D(x, y, nx, ny)
    {
        size_t i = element_index(x, y, nx);
        d[i] = d[i] / s;
    }
}

__global__ void cuda_cx2d_multconj_norm(const float2* a, const float2* b, float2* out, int w,
                                        int h, float s)
{
    CV_FOR_ELEMENTS_2D(x, y, w, h)
    {
        size_t i = element_index(x, y, w);
        out[i] = cx_multconj_div(a[i], b[i], s);
    }
}

__global__ void cuda_cx2d_multconj_norm_inplace(float2* a, const float2* b, int w, int h, float s)
{
    CV_FOR_ELEMENTS_2D(x, y, w, h)
    {
        size_t i = element_index(x, y, w);
        float2 va = a[i];  // both parts read before either is written
        a[i] = cx_multconj_div(va, b[i], s);
    }
}

__global__ void cuda_complex2d_norm(float2* in, float2* out, int w, int h, float s)
{
    CV_FOR_ELEMENTS_2D(x, y, w, h)
    {
        size_t i = element_index(x, y, w);
        out[i] = cx_divide_real(in[i], s);
    }
}

__global__ void cuda_complex2d_center_swap(float2* in, float2* out, int w, int h)
{
    CV_FOR_ELEMENTS_2D(x, y, w, h)
    {
        size_t i = element_index(x, y, w);
        size_t total = static_cast<size_t>(w) * h;
        out[(i + total / 2) % total] = in[i];
    }
}

__global__ void cuda_complex2d_center_swap_norm(float2* in, float2* out, int w, int h, float s)
{
    CV_FOR_ELEMENTS_2D(x, y, w, h)
    {
        size_t i = element_index(x, y, w);
        size_t total = static_cast<size_t>(w) * h;
        out[(i + total / 2) % total] = cx_divide_real(in[i], s);
    }
}

// ---------------------------------------------------------------------------
// Launchers of the element-wise kernels: 16 x 16 blocks, then wait.
void hcuda_complex2d_norm_inplace(float2* d, int w, int h, float s)
{
    CV_LAUNCH_ELEMENTS(cuda_complex2d_norm_inplace, tiles_covering(w, h), tile_block(), d, w, h,
                       s);
    CV_CHECK(cudaDeviceSynchronize());
}

void hcuda_float2d_norm_inplace(float* d, int nx, int ny, float s)
{
    CV_LAUNCH_ELEMENTS(cuda_float2d_norm_inplace, tiles_covering(nx, ny), tile_block(), d, nx,
                       ny, s);
    CV_CHECK(cudaDeviceSynchronize());
}

void hcuda_cx2d_multconj_norm(const float2* a, const float2* b, float2* out, int w, int h, float s)
{
    CV_LAUNCH_ELEMENTS(cuda_cx2d_multconj_norm, tiles_covering(w, h), tile_block(), a, b, out, w,
                       h, s);
    CV_CHECK(cudaDeviceSynchronize());
}

void hcuda_cx2d_multconj_norm_inplace(float2* a, const float2* b, int w, int h, float s)
{
    CV_LAUNCH_ELEMENTS(cuda_cx2d_multconj_norm_inplace, tiles_covering(w, h), tile_block(), a, b,
                       w, h, s);
    CV_CHECK(cudaDeviceSynchronize());
}
