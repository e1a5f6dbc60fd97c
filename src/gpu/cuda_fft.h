// 2D FFT layer and spectral products.
//
// Layout: an nx x ny real image (row-major, element (x, y) at y * nx + x)
// transforms into its half spectrum of (nx/2 + 1) x ny float2 values, row
// length nx/2 + 1: cuFFT's single-precision real-to-complex layout. Plans
// are ny rows by nx columns.
// Scaling: the device forms (hcuda_) are unnormalised both ways, so forward
// then inverse multiplies by nx * ny; the host-memory forms (gpu_) divide
// each direction by sqrtf(nx * ny), so forward then inverse returns the image.
// A signed row frequency is ky = y when 2y < ny, else y - ny.
#pragma once

#include "platform/device_buffer.h"
#include "platform/gpu.h"

// Signed row frequency of half-spectrum row y of an ny-row transform.
__host__ __device__ inline int fft_signed_row_frequency(int y, int ny)
{
    return 2 * y < ny ? y : y - ny;
}

// Transform wrappers: input first, output second (always different arrays).
// The device forms queue their work on the default stream without waiting.
void hcuda_2d_fft_r2c(float* in, float2* out, int nx, int ny);
void hcuda_2d_fft_c2r(float2* in, float* out, int nx, int ny);
void hcuda_2ds_fft_r2c(float* in, float2* out, int nx, int ny, int nz);
void gpu_2d_fft_r2c(float* in, float2* out, int nx, int ny);
void gpu_2d_fft_c2r(float2* in, float* out, int nx, int ny);
// Prints "." when done.
void gpu_2ds_fft_r2c(float* in, float2* out, int nx, int ny, int nz);

// Device memory a cuFFT plan of ny rows by nx columns holds while it lives:
// its work area, at the size cuFFT reports for a plan of the shape made
// without one (the process's first plan loads cuFFT), as allocated.
// Where the calling thread has a run workspace, the workspace holds `count`
// plans of the shape from here on, made now where it holds fewer: a run
// makes its plans while it works out its need. What each plan made holds of
// its own beside its work area is counted in the workspace's ledger, from
// the device's free memory read around its making; the first plan of a
// shape is made, destroyed and made again, so that the ledger has three
// samples of the shape. A plan that finds the device short is not made and counts at
// cvgpu::kFftPlanOwnAllowance, and its work area at cuFFT's estimate; the
// plans after it are counted the same way, without being made.
size_t fft_plan_device_bytes(int nx, int ny, cufftType type, int count = 1);

// Makes and destroys a small plan, so that what cuFFT takes once in a
// process, at its first plan (its own resources, and its code where it
// loads it then), is taken: a run does so before it reads the device's
// memory and counts its plans, so that its need holds only what each of its
// plans holds. A making that finds the device short is noted in `workspace`
// (the run's plans are then counted without being made); any other failure
// ends the run.
void fft_take_first_plan_memory(cvgpu::Device_Workspace* workspace);

// A cuFFT plan of ny rows by nx columns whose work area is a device buffer
// of its own, drawn like every buffer from the thread's run workspace where
// it has one; both are released with the plan. With a workspace the plan
// itself is one the workspace holds for the run (made at the first use of
// its shape), given back to it for the next use. Checked throughout.
class Fft_Plan {
public:
    Fft_Plan(int nx, int ny, cufftType type);
    ~Fft_Plan();
    Fft_Plan(const Fft_Plan&) = delete;
    Fft_Plan& operator=(const Fft_Plan&) = delete;
    cufftHandle get() const { return made_.handle; }

    // A plan without a work area of its own, the size of its work area, and
    // the workspace it goes back to (null: none, it is destroyed).
    struct Made {
        cufftHandle handle;
        size_t work_bytes;
        cvgpu::Device_Workspace* held_by;
    };

private:
    int nx_, ny_;
    cufftType type_;
    Made made_;
    cvgpu::DeviceBuffer<char> work_;
};

// Element-wise kernels on w x h arrays, 16 x 16 thread blocks. Every
// division is a true single-precision division by s.
__global__ void cuda_complex2d_norm_inplace(float2* d, int w, int h, float s);
__global__ void cuda_float2d_norm_inplace(float* d, int nx, int ny, float s);
__global__ void cuda_cx2d_multconj_norm(const float2* a, const float2* b, float2* out, int w,
                                        int h, float s);
__global__ void cuda_cx2d_multconj_norm_inplace(float2* a, const float2* b, int w, int h,
                                                float s);
__global__ void cuda_complex2d_norm(float2* in, float2* out, int w, int h, float s);
// Flattened centre swap: out[(i + M/2) mod M] = in[i] (/ s), M = w * h.
__global__ void cuda_complex2d_center_swap(float2* in, float2* out, int w, int h);
__global__ void cuda_complex2d_center_swap_norm(float2* in, float2* out, int w, int h, float s);

// Quadrant swap kernels: (x, y) moves to ((x + nx/2) mod nx, (y + ny/2) mod ny).
__global__ void cuda_2d_swap_ccf(const float* in, float* out, int nx, int ny);
// Pair exchange over the first ny/2 rows; valid for even nx and ny only.
__global__ void cuda_2d_swap_ccf_inplace(float* d, int nx, int ny);
__global__ void cuda_2d_swap_norm_ccf_inplace(float* d, int nx, int ny, float s);

void hcuda_complex2d_norm_inplace(float2* d, int w, int h, float s);  // d = d / s
void hcuda_float2d_norm_inplace(float* d, int nx, int ny, float s);   // d = d / s
// out = a * conj(b) / s; out differs from a and b (a and b may be the same).
void hcuda_cx2d_multconj_norm(const float2* a, const float2* b, float2* out, int w, int h,
                              float s);
// a = a * conj(b) / s.
void hcuda_cx2d_multconj_norm_inplace(float2* a, const float2* b, int w, int h, float s);
// Quadrant swap: zero shift moves from (0, 0) to (nx/2, ny/2). The in-place
// forms give the out-of-place result for even and odd sizes alike; the norm
// form divides every element by s once.
void hcuda_2d_swap_ccf(const float* in, float* out, int nx, int ny);
void hcuda_2d_swap_ccf_inplace(float* d, int nx, int ny);
void hcuda_2d_swap_norm_ccf_inplace(float* d, int nx, int ny, float s);
